#pragma once

// Standard base64 with padding (RFC 4648, section 4), decoded strictly so
// that every byte string has exactly one accepted text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// The bytes `text` encodes; nothing for a length that is not a multiple of
// four, a character outside the alphabet, padding anywhere but at the end,
// or nonzero bits left over in the last character before the padding.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
