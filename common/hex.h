#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// `bytes` as lowercase hexadecimal digits, two per byte.
std::string toLowerHex(std::span<const std::uint8_t> bytes);

// The bytes that `hex` spells, digits in either case; nothing for an odd
// length or any other character.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view hex);
