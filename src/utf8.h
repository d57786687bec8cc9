#pragma once

#include <string_view>

// UTF-8 decoding of a single leading character, for judging typed answers.

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// True once `bytes` begins with a whole character or with a sequence that can
// no longer become one (which then decodes as the replacement character).
bool startsWithWholeCharacter(std::string_view bytes);

// The first character of `bytes`; an invalid or cut-short sequence gives the
// replacement character. `bytes` must not be empty.
char32_t firstCharacter(std::string_view bytes);
