/*
 * Converts between UTF-8 and UTF-16, putting U+FFFD in place of ill-formed input instead of
 * failing, and buffers console input. PendingConsoleInput::addUnits converts incoming UTF-16 units
 * and appends them to text_ as UTF-8; take() hands those bytes out in order and reports a Ctrl-Z
 * as a read of 0 bytes.
 */
#include "console_text.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char32_t replacement = U'\uFFFD';
constexpr char ctrlZ = '\x1A';

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  // U+1F600 becomes 0xF600 here; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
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

// What a lead byte promises: how many continuation bytes follow, the initial
// bits, and the allowed range of the first continuation byte (the ranges that
// exclude overlong forms, surrogates and values beyond U+10FFFF).
struct LeadByte {
  int continuations;
  char32_t bits;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

// A negative count marks a byte that cannot start a sequence.
LeadByte describeLead(std::uint8_t b) {
  if (b < 0x80) return {0, b, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, b & 0x1Fu, 0x80, 0xBF};
  if (b == 0xE0) return {2, b & 0x0Fu, 0xA0, 0xBF};
  if (b == 0xED) return {2, b & 0x0Fu, 0x80, 0x9F};
  // Has to follow the tests for 0xE0 and 0xED, which lie in this range but allow fewer second
  // bytes.
  if (b >= 0xE1 && b <= 0xEF) return {2, b & 0x0Fu, 0x80, 0xBF};
  if (b == 0xF0) return {3, b & 0x07u, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, b & 0x07u, 0x80, 0xBF};
  if (b == 0xF4) return {3, b & 0x07u, 0x80, 0x8F};
  // Left over are 0x80 to 0xC1, which are continuation bytes or overlong leads, and 0xF5 to 0xFF.
  return {-1, 0, 0, 0};
}

// Decodes one character at the start of `bytes` (not empty). Returns the
// character, or U+FFFD for a maximal ill-formed subpart, and the bytes used.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  const LeadByte d = describeLead(lead);
  if (d.continuations < 0) return {replacement, 1};
  char32_t c = d.bits;
  std::size_t used = 1;
  for (int i = 0; i < d.continuations; ++i) {
    if (used == bytes.size()) return {replacement, used};
    const auto b = static_cast<std::uint8_t>(bytes[used]);
    const std::uint8_t low = i == 0 ? d.secondLow : 0x80;
    const std::uint8_t high = i == 0 ? d.secondHigh : 0xBF;
    // The offending byte is not consumed, since it may start a character of its own: E2 82 41
    // gives one U+FFFD for two bytes, then "A".
    if (b < low || b > high) return {replacement, used};
    c = (c << 6) | (b & 0x3Fu);
    ++used;
  }
  return {c, used};
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a byte yields at most one unit, and a four-byte sequence yields two.
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto [c, used] = decodeUtf8(utf8);
    appendUtf16(out, c);
    utf8.remove_prefix(used);
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // Three bytes per unit is the most needed; a surrogate pair takes four bytes for its two units.
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    if (isHighSurrogate(unit) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      const char32_t high = unit - 0xD800u;
      const char32_t low = utf16[i + 1] - 0xDC00u;
      appendUtf8(out, 0x10000 + (high << 10) + low);
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, replacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

void PendingConsoleInput::addUnits(std::u16string_view units) {
  if (units.empty()) return;
  std::u16string all = std::move(heldHighSurrogate_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before it may be
  // filled again.
  heldHighSurrogate_.clear();
  all.append(units);
  if (all.size() > 1 && isHighSurrogate(all.back())) {
    // The unit held back goes in front of the next call's units, so utf16ToUtf8 sees the pair
    // whole.
    heldHighSurrogate_.push_back(all.back());
    all.pop_back();
  }
  text_ += utf16ToUtf8(all);
}

// With "ab", Ctrl-Z, "cd" pending and a large buffer, successive calls return 2, 0 and 2. A return
// of 0 also results when nothing is pending or the buffer is empty.
std::size_t PendingConsoleInput::take(std::span<char> buffer) {
  if (!text_.empty() && text_.front() == ctrlZ) {
    text_.erase(0, 1);
    return 0;
  }
  // Stops short of a Ctrl-Z, which stays at the front for the next call to report; without one,
  // find() gives npos and the whole text counts.
  const std::size_t untilCtrlZ = std::min(text_.find(ctrlZ), text_.size());
  const std::size_t count = std::min(untilCtrlZ, buffer.size());
  std::copy_n(text_.begin(), count, buffer.begin());
  text_.erase(0, count);
  return count;
}
