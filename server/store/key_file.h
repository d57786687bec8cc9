#pragma once

// Key files. One that holds a private key is created once, never
// overwritten, readable by its owner only, and on disk (file and directory
// entry) before its public half is shown; it is read back only while its
// owner alone may read it. Their text is wiped once used.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

inline constexpr std::size_t keyFileLimit = 4096;

// Text holding a key, wiped when it goes rather than left for the allocator.
struct WipedText {
  explicit WipedText(std::string content) : text(std::move(content)) {}
  WipedText(WipedText&&) = default;
  WipedText& operator=(WipedText&&) = delete;
  ~WipedText();
  std::string text;
};

// Creates `path` (which must not exist) with mode 0600 holding `line` and a
// newline, fsyncs it and its directory. On failure nothing is left behind.
std::expected<void, std::string> writeNewKeyFile(const std::string& path, const std::string& line);

// Takes back a key file whose public half could not be shown.
void removeKeyFile(const std::string& path);

// The whole text of the private key file at `path`, refused when others may
// read it (requirePrivateKeyFile). A file over keyFileLimit bytes is refused
// as "<path>: <tooLarge>".
std::expected<WipedText, std::string> readPrivateKeyFile(const std::string& path,
                                                         std::string_view tooLarge);

// The same for a public key's file, which anyone may read.
std::expected<WipedText, std::string> readPublicKeyFile(const std::string& path,
                                                        std::string_view tooLarge);
