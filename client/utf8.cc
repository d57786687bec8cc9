#include "utf8.h"

#include <cstdint>

namespace {

struct LeadByte {
  int length;              // 1 for ASCII and for a byte that cannot start a character
  std::uint8_t secondMin;  // the range the second byte must lie in
  std::uint8_t secondMax;
};

// The ranges exclude overlong forms, surrogates and code points past U+10FFFF.
LeadByte describeLeadByte(std::uint8_t byte) {
  if (byte < 0xC2) return {1, 0, 0};
  if (byte < 0xE0) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte < 0xF0) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte < 0xF4) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {1, 0, 0};
}

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

std::uint8_t byteAt(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

}  // namespace

bool startsWithWholeCharacter(std::string_view bytes) {
  if (bytes.empty()) return false;
  const LeadByte lead = describeLeadByte(byteAt(bytes, 0));
  if (bytes.size() >= static_cast<std::size_t>(lead.length)) return true;
  // Too short to be whole, unless what is there already cannot continue.
  if (bytes.size() > 1 && (byteAt(bytes, 1) < lead.secondMin || byteAt(bytes, 1) > lead.secondMax))
    return true;
  if (bytes.size() > 2 && !isContinuation(byteAt(bytes, 2))) return true;
  return false;
}

DecodedCharacter decodeFirstCharacter(std::string_view bytes) {
  const std::uint8_t first = byteAt(bytes, 0);
  if (first < 0x80) return {first, 1};
  const LeadByte lead = describeLeadByte(first);
  if (lead.length == 1) return {replacementCharacter, 1};
  char32_t character = first & (0xFF >> (lead.length + 1));
  for (std::size_t i = 1; i < static_cast<std::size_t>(lead.length); ++i) {
    if (i == bytes.size()) return {replacementCharacter, i};
    const std::uint8_t next = byteAt(bytes, i);
    const bool fits =
        i == 1 ? next >= lead.secondMin && next <= lead.secondMax : isContinuation(next);
    if (!fits) return {replacementCharacter, i};
    character = (character << 6) | (next & 0x3F);
  }
  return {character, static_cast<std::size_t>(lead.length)};
}

char32_t firstCharacter(std::string_view bytes) { return decodeFirstCharacter(bytes).character; }
