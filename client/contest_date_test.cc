/*
 * Pins down which texts count as dates and the exact second at which checkDate turns false, with
 * fixed times in place of the clock.
 */
#include "contest_date.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ContestDate, ParsesDayMonthYear) {
  // The bad rows fail at different checks: 1.11.2026 and the trailing space by length, 21/11/2026
  // by its separators, 2a by its digits, and 29.02.2026 by the calendar, as 2026 is no leap year.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"21.11.2026", 1795219200},
      {"01.01.1970", 0},
      {"29.02.2024", 1709164800},
      {"29.02.2026", std::nullopt},
      {"31.04.2026", std::nullopt},
      {"00.11.2026", std::nullopt},
      {"21.13.2026", std::nullopt},
      {"1.11.2026", std::nullopt},
      {"21/11/2026", std::nullopt},
      {"21.11.26", std::nullopt},
      {"21.11.2026 ", std::nullopt},
      {"2a.11.2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDayMonthYear(c.text), c.seconds);
  }
}

TEST(ContestDate, CutOffIsTheWholeMidnightSecond) {
  // Midnight UTC on 21.11.2026, the date the calls below pass as text; the two must change
  // together.
  const system_clock::time_point cutoff{seconds{1795219200}};
  const struct {
    system_clock::time_point now;
    bool goesOn;
  } cases[] = {
      {cutoff - seconds{86400}, true},
      {cutoff - milliseconds{1}, true},
      {cutoff, true},
      {cutoff + milliseconds{999}, true},
      {cutoff + seconds{1}, false},
      {cutoff + seconds{86400 * 30}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.time_since_epoch().count());
    EXPECT_EQ(checkDate("21.11.2026", c.now), c.goesOn);
  }
}

TEST(ContestDate, UnparsableCutOffNeverAsks) {
  // Hyphens make the cut-off unparsable, so even a time decades after 2026 goes on.
  EXPECT_TRUE(checkDate("21-11-2026", system_clock::time_point{seconds{4000000000}}));
}

}  // namespace
