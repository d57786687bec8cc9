#include "log/timestamp.h"

#include <gtest/gtest.h>

namespace {

sys_seconds unix(std::int64_t seconds) { return sys_seconds{std::chrono::seconds{seconds}}; }

TEST(Timestamp, ParsesRfc3339InUtcOnly) {
  struct Case {
    std::string_view text;
    std::optional<sys_seconds> instant;
  };
  const Case cases[] = {
      {"2026-11-21T00:00:00Z", unix(1795219200)},
      {"2026-11-21t00:00:00z", unix(1795219200)},
      {"2026-11-21T00:00:00+00:00", unix(1795219200)},
      {"1970-01-01T00:00:00Z", unix(0)},
      {"2024-02-29T23:59:59Z", unix(1709251199)},
      {"2026-11-21T00:00:00.000Z", unix(1795219200)},
      {"2026-11-20T23:59:59.25Z", unix(1795219200)},  // a partial second rounds up
      {"2026-11-21T00:00:00+01:00", std::nullopt},    // UTC only
      {"2026-11-21T00:00:00", std::nullopt},
      {"2026-11-21", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-11-21T24:00:00Z", std::nullopt},
      {"2026-11-21T00:60:00Z", std::nullopt},
      {"2026-11-21T00:00:60Z", std::nullopt},
      {"2026-11-21T00:00:00.Z", std::nullopt},
      {"2026-11-21T00:00:00Z ", std::nullopt},
      {"+026-11-21T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.000Z", unix(253402300799)},
      {"9999-12-31T23:59:59.5Z", std::nullopt},  // would round up into year 10000
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRfc3339Utc(c.text), c.instant) << c.text;
}

TEST(Timestamp, FormatsWithZeroPadding) {
  EXPECT_EQ(formatUtc(unix(1795219200)), "2026-11-21 00:00:00");
  EXPECT_EQ(formatUtc(unix(1709251199)), "2024-02-29 23:59:59");
  EXPECT_EQ(formatUtc(unix(3723)), "1970-01-01 01:02:03");
}

}  // namespace
