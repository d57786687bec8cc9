/*
 * Writes a receipt's three lines and reads them back strictly. The parser walks a string_view from
 * left to right, each helper cutting off the part it recognised, and gives up at the first
 * mismatch. Numbers, times and checksums are accepted in one spelling only, so a text that parses
 * is the one receiptText would write for that registration and origin.
 */
#include "log/receipt.h"

#include <charconv>

#include "hex.h"

namespace {

// Writer and parser share these constants, so the two cannot drift apart. Changing one alters the
// signed and hashed bytes, and receipts issued before would no longer parse.
constexpr std::string_view numberPrefix = "Przyjęto zgłoszenie nr ";
constexpr std::string_view timePrefix = " o ";
constexpr std::string_view timeSuffix = " UTC\n";
constexpr std::string_view checksumPrefix = "SHA-256: ";
constexpr std::string_view logPrefix = "Dziennik: ";
constexpr std::size_t formattedTimeLength = 19;  // YYYY-MM-DD HH:MM:SS

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// from_chars takes no sign or leading space for an unsigned number and reports overflow past 2^64
// - 1. "0" passes, "041" does not.
std::optional<std::uint64_t> consumeIndex(std::string_view& text) {
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  const std::size_t length = static_cast<std::size_t>(end - text.data());
  if (error != std::errc{} || (length > 1 && text[0] == '0')) return std::nullopt;
  text.remove_prefix(length);
  return index;
}

std::optional<sys_seconds> consumeTime(std::string_view& text) {
  if (text.size() < formattedTimeLength) return std::nullopt;
  std::string iso(text.substr(0, formattedTimeLength));
  // Position 10 is the space between date and time: "2026-11-20 23:59:59" becomes
  // "2026-11-20T23:59:59Z" for the parser.
  iso[10] = 'T';
  const auto instant = parseRfc3339Utc(iso + "Z");
  // Only the canonical spelling: formatting back must give the same bytes.
  if (!instant || formatUtc(*instant) != text.substr(0, formattedTimeLength)) return std::nullopt;
  text.remove_prefix(formattedTimeLength);
  return instant;
}

bool isLowerChecksum(std::string_view hex) {
  return hex.size() == 64 && parseHex(hex) && hex.find_first_of("ABCDEF") == std::string_view::npos;
}

}  // namespace

std::string receiptText(const Registration& registration, std::string_view origin) {
  std::string text;
  text.append(numberPrefix).append(std::to_string(registration.index));
  text.append(timePrefix).append(formatUtc(registration.received)).append(timeSuffix);
  text.append(checksumPrefix).append(registration.sha256).append("\n");
  text.append(logPrefix).append(origin).append("\n");
  return text;
}

std::optional<Registration> parseReceiptText(std::string_view text, std::string_view origin) {
  Registration registration;
  if (!consume(text, numberPrefix)) return std::nullopt;
  const auto index = consumeIndex(text);
  if (!index || !consume(text, timePrefix)) return std::nullopt;
  const auto received = consumeTime(text);
  if (!received || !consume(text, timeSuffix) || !consume(text, checksumPrefix))
    return std::nullopt;
  // A shorter remainder gives a shorter view, which fails the length check, so 64 bytes are there
  // to remove.
  const std::string_view checksum = text.substr(0, 64);
  if (!isLowerChecksum(checksum)) return std::nullopt;
  text.remove_prefix(64);
  // The final comparison refuses a longer origin: for "log", the line "log2" leaves "2\n".
  if (!consume(text, "\n") || !consume(text, logPrefix) || !consume(text, origin) || text != "\n")
    return std::nullopt;
  registration.index = *index;
  registration.received = *received;
  registration.sha256 = std::string(checksum);
  return registration;
}
