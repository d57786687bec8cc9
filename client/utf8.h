#pragma once

#include <cstddef>
#include <string_view>

// UTF-8 decoding of a single leading character.

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// True once `bytes` begins with a whole character or with a sequence that can
// no longer become one (which then decodes as the replacement character).
bool startsWithWholeCharacter(std::string_view bytes);

// The first character of `bytes`; an invalid or cut-short sequence gives the
// replacement character. `bytes` must not be empty.
char32_t firstCharacter(std::string_view bytes);

struct DecodedCharacter {
  char32_t character;
  std::size_t length;  // bytes taken, at least one
};

// The character at the start of `bytes`, which must not be empty. An
// ill-formed sequence decodes as the replacement character and takes its
// maximal ill-formed part, as Unicode recommends.
DecodedCharacter decodeFirstCharacter(std::string_view bytes);
