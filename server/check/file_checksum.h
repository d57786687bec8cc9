#pragma once

#include <expected>
#include <string>

// The SHA-256 of a regular file, read in pieces, as 64 lowercase hex digits.
std::expected<std::string, std::string> fileChecksum(const std::string& path);
