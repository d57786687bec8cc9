#include "log/timestamp.h"

#include <array>
#include <cstdio>

namespace {

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view accepted) {
  if (at >= text.size() || accepted.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<sys_seconds> parseRfc3339Utc(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !expect(text, at, "-")) return std::nullopt;
  const auto mo = digits(text, at, 2);
  if (!mo || !expect(text, at, "-")) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d || !expect(text, at, "Tt ")) return std::nullopt;
  const auto h = digits(text, at, 2);
  if (!h || !expect(text, at, ":")) return std::nullopt;
  const auto mi = digits(text, at, 2);
  if (!mi || !expect(text, at, ":")) return std::nullopt;
  const auto s = digits(text, at, 2);
  if (!s) return std::nullopt;

  bool fraction = false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (text[at] != '0') fraction = true;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  const std::string_view zone = text.substr(at);
  if (zone != "Z" && zone != "z" && zone != "+00:00" && zone != "-00:00") return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const sys_seconds instant =
      sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s + (fraction ? 1 : 0)};
  // Rounded up into year 10000 it could not be written back (formatUtc) and read again.
  if (instant > sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59})
    return std::nullopt;
  return instant;
}

std::string formatUtc(sys_seconds instant) {
  using namespace std::chrono;
  const auto dayStart = floor<days>(instant);
  const year_month_day date{dayStart};
  const hh_mm_ss time{instant - dayStart};
  std::array<char, 32> text;
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02u %02d:%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text.data();
}

sys_seconds nowInSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}
