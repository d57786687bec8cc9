/*
 * Converts bytes to padded base64 text and back. The encoder packs three bytes into a 24-bit group
 * and cuts it into four digits. The decoder looks each digit up in a table built from the same
 * alphabet and feeds its six bits into an accumulator that gives up a byte whenever eight are
 * pending. Text the encoder would not have written is refused.
 */
#include "log/base64.h"

#include <array>

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int notInAlphabet = -1;

constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> table{};
  table.fill(notInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> decodeTable = makeDecodeTable();

// The cast keeps a byte above 0x7F from becoming a negative index where char is signed.
int sextet(char c) { return decodeTable[static_cast<unsigned char>(c)]; }

// How many '=' close the text: zero, one or two.
std::size_t countPadding(std::string_view text) {
  // Stopping at two leaves a third '=' among the digits, where the table refuses it, as in "Z===".
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return padding;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, giving "Zm9v".
    for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  std::uint32_t group = bytes[i] << 16;
  if (rest == 2) group |= bytes[i + 1] << 8;
  text += alphabet[(group >> 18) & 0x3F];
  text += alphabet[(group >> 12) & 0x3F];
  // One leftover byte fills two digits and two bytes fill three; '=' completes the four.
  text += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
  text += '=';
  return text;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = countPadding(text);
  const std::string_view digits = text.substr(0, text.size() - padding);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (const char c : digits) {
    const int value = sextet(c);
    if (value == notInAlphabet) return std::nullopt;  // '=' in the middle lands here too
    // At most 12 bits are pending here, so the mask drops only bits already written out.
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bitCount));
    }
  }
  // Leftover bits must be zero, or two texts would give the same bytes.
  if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
  return bytes;
}
