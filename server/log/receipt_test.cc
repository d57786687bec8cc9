/*
 * Pins the receipt's exact bytes, then checks that parsing reverses formatting and refuses near
 * misses. The cases share one registration, and the refusals each start from its valid text, so a
 * refusal can be traced to the single change made.
 */
#include "log/receipt.h"

#include <gtest/gtest.h>

namespace {

const std::string checksum = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// 1795219199 is one second before midnight UTC, so a slip of a second or a time zone would change
// the date too. checksum must be defined above, as it is copied here during initialisation.
const Registration registration{
    .index = 41, .received = sys_seconds{std::chrono::seconds{1795219199}}, .sha256 = checksum};

TEST(Receipt, TextIsThreeExactLines) {
  EXPECT_EQ(receiptText(registration, "tq.example/2026"),
            "Przyjęto zgłoszenie nr 41 o 2026-11-20 23:59:59 UTC\n"
            "SHA-256: " +
                checksum +
                "\n"
                "Dziennik: tq.example/2026\n");
}

TEST(Receipt, ParsesWhatItFormats) {
  for (const std::uint64_t index : {0ULL, 7ULL, 1000000ULL, 18446744073709551615ULL}) {
    Registration r = registration;
    r.index = index;
    EXPECT_EQ(parseReceiptText(receiptText(r, "log"), "log"), r) << index;
  }
}

TEST(Receipt, RefusesAnyOtherText) {
  const std::string good = receiptText(registration, "log");
  // `from` must occur in the text, or replace throws; only its first occurrence changes.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string refused[] = {
      "",
      good.substr(0, good.size() - 1),  // no final newline
      good + "\n",
      replaced("nr 41", "nr 041"),
      replaced("nr 41", "nr -1"),
      replaced("nr 41", "nr "),
      replaced("23:59:59", "24:00:00"),
      replaced("2026-11-20", "2026-11-31"),
      replaced(" UTC", ""),
      replaced("aabb", "AABB"),
      replaced("aabb", "aab"),
      replaced("Dziennik: log", "Dziennik: other"),
      replaced("SHA-256: ", "SHA256: "),
  };
  for (const auto& text : refused) EXPECT_EQ(parseReceiptText(text, "log"), std::nullopt) << text;
}

}  // namespace
