#pragma once

// Files that hold a private key: created once, never overwritten, readable
// by their owner only, and on disk (file and directory entry) before their
// public half is shown.

#include <expected>
#include <string>

// Creates `path` (which must not exist) with mode 0600 holding `line` and a
// newline, fsyncs it and its directory. On failure nothing is left behind.
std::expected<void, std::string> writeNewKeyFile(const std::string& path, const std::string& line);

// Takes back a key file whose public half could not be shown.
void removeKeyFile(const std::string& path);
