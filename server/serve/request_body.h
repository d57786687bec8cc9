#pragma once

#include <optional>
#include <string>
#include <string_view>

// A SHA-256 checksum as the log keeps it: 64 hexadecimal digits in either
// case, given back in lowercase; nothing for any other text.
std::optional<std::string> parseChecksum(std::string_view text);

// The checksum a registration body carries, in lowercase: the body must be a
// JSON object with exactly one member, "sha256", whose value is a string of
// 64 hexadecimal digits in either case. Nothing for any other body.
std::optional<std::string> parseRegistrationBody(std::string_view body);
