/*
 * Converts text between UTF-8 and UTF-16 and hands out typed console text in buffer-sized pieces.
 * The two converters walk their input one character at a time and leave the encoding to the append
 * helpers. PendingConsoleInput keeps its text as UTF-8: addUnits converts what one console read
 * gave, and take cuts bytes off the front until none are left.
 */
#include "console_text.h"

#include <algorithm>
#include <cstdint>

#include "utf8.h"

namespace {

constexpr char ctrlZ = '\x1A';

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
  // give 0xDE00.
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto [character, length] = decodeFirstCharacter(utf8);
    appendUtf16(out, character);
    utf8.remove_prefix(length);
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // One unit needs at most 3 bytes and a pair 4 for its two, so the string never has to grow.
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    if (isHighSurrogate(unit) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      const char32_t high = unit - 0xD800u;
      const char32_t low = utf16[i + 1] - 0xDC00u;
      appendUtf8(out, 0x10000 + (high << 10) + low);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, replacementCharacter);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

void PendingConsoleInput::addUnits(std::u16string_view units) {
  if (units.empty()) return;
  std::u16string all = std::move(heldHighSurrogate_);
  heldHighSurrogate_.clear();
  all.append(units);
  // The size check lets a lone surrogate through as U+FFFD; holding it would leave text_ empty,
  // which take reports as the end of input.
  if (all.size() > 1 && isHighSurrogate(all.back())) {
    heldHighSurrogate_.push_back(all.back());
    all.pop_back();
  }
  text_ += utf16ToUtf8(all);
}

std::size_t PendingConsoleInput::take(std::span<char> buffer) {
  if (!text_.empty() && text_.front() == ctrlZ) {
    text_.erase(0, 1);
    return 0;
  }
  // find gives npos when there is no Ctrl-Z, and min turns that into the whole length. Searching
  // bytes works because 0x1A never occurs inside a multi-byte UTF-8 character.
  const std::size_t untilCtrlZ = std::min(text_.find(ctrlZ), text_.size());
  const std::size_t count = std::min(untilCtrlZ, buffer.size());
  std::copy_n(text_.begin(), count, buffer.begin());
  text_.erase(0, count);
  return count;
}
