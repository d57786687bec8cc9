#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

// Failures carry the description the program shows, shaped
// "<operation> <path>: <system message>".

// The size of the named file in bytes, following symbolic links.
std::expected<std::int64_t, std::string> fileSize(const std::string& path);

// The first `count` bytes of the named file, or all of it if it is shorter.
// Each platform has its own.
std::expected<std::string, std::string> readFilePrefix(const std::string& path, std::size_t count);

// The whole content of the named file. Reads at most `limit` + 1 bytes, so a
// source that yields more than `limit` bytes fails instead of filling memory.
std::expected<std::string, std::string> readWholeFile(const std::string& path, std::size_t limit);
