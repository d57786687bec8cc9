#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Text conversions and input bookkeeping for the Windows console, kept free of
// system calls so that every platform can test them.

// UTF-8 to UTF-16. Ill-formed input is replaced the way WHATWG and Unicode
// ("substitution of maximal subparts") recommend: each maximal prefix of a
// well-formed sequence that breaks off, and each byte that cannot start one,
// becomes one U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. Surrogate pairs are combined; a lone surrogate becomes
// U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);

// Text read from the console but not yet handed to the program. The console
// delivers a typed line at once, while the program reads into a fixed buffer
// and treats Ctrl-Z as the end of input:
//   if (pending.needsConsoleRead()) pending.addUnits(<one console read>);
//   delivered = pending.take(buffer);
// A multi-byte character may be cut at the end of `buffer`; its remaining
// bytes come first in the next take, so the byte stream stays intact.
class PendingConsoleInput {
 public:
  // The most UTF-16 units one console read may ask for.
  static constexpr std::size_t maxUnitsPerRead = 4096;

  // True when nothing is pending, so a read must wait for the console.
  bool needsConsoleRead() const { return text_.empty(); }

  // Appends the units of one console read. A high surrogate ending the units
  // is kept back for the next read, where its low half arrives when the
  // console cut a long line between the two; units consisting of nothing but
  // that surrogate convert it at once, so the read still delivers something.
  void addUnits(std::u16string_view units);

  // Hands over as much pending text as fits in `buffer`, stopping before the
  // first Ctrl-Z. A Ctrl-Z at the very start is consumed and 0 is returned,
  // which the program takes as the end of input.
  std::size_t take(std::span<char> buffer);

 private:
  std::string text_;
  std::u16string heldHighSurrogate_;  // empty or one unit
};
