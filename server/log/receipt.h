#pragma once

// The receipt's text: what the log key signs for each new entry, and the
// exact bytes the entry's leaf hashes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/timestamp.h"

struct Registration {
  std::uint64_t index = 0;
  sys_seconds received{};
  std::string sha256;  // 64 lowercase hex digits
  bool operator==(const Registration&) const = default;
};

// "Przyjęto zgłoszenie nr <index> o <YYYY-MM-DD HH:MM:SS> UTC\n"
// "SHA-256: <checksum>\n"
// "Dziennik: <origin>\n"
std::string receiptText(const Registration& registration, std::string_view origin);

// The registration a receipt text states, when it is exactly such a text for `origin`.
std::optional<Registration> parseReceiptText(std::string_view text, std::string_view origin);
