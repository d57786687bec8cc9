#pragma once

#include <optional>
#include <string>
#include <string_view>

// The checksum a registration body carries, in lowercase: the body must be a
// JSON object with exactly one member, "sha256", whose value is a string of
// 64 hexadecimal digits in either case. Nothing for any other body.
std::optional<std::string> parseRegistrationBody(std::string_view body);
