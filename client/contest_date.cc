/*
 * Turns a DD.MM.YYYY cut-off into epoch seconds and compares a given time with it; checkDate
 * relies on parseDayMonthYear, which takes its three numbers from parseDigits.
 */
#include "contest_date.h"

#include <charconv>

namespace {

std::optional<int> parseDigits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The callers pass two or four digits, so value stays within 9999 and cannot overflow.
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parseDayMonthYear(std::string_view text) {
  // The length is checked first, so the indexing and the substr calls below stay in range.
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return std::nullopt;
  const auto day = parseDigits(text.substr(0, 2));
  const auto month = parseDigits(text.substr(3, 2));
  const auto year = parseDigits(text.substr(6, 4));
  if (!day || !month || !year) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  // Dividing by one second gives a plain count: 21.11.2026 is day 20778, and 20778 * 86400 =
  // 1795219200.
  return std::chrono::sys_days{date}.time_since_epoch() / std::chrono::seconds{1};
}

bool checkDate(std::string_view cutoff, std::chrono::system_clock::time_point now) {
  const auto cutoffSecond = parseDayMonthYear(cutoff);
  if (!cutoffSecond) return true;
  // Rounding down makes a time 999 ms past the cut-off count as the cut-off second itself, which
  // still goes on.
  const auto nowSecond = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  return nowSecond <= *cutoffSecond;
}
