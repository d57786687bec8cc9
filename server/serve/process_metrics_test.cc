/*
 * Tests the parser of a process's stat line on fixed text, then scrapes the running test process
 * itself through a registry. The first tests pin field positions and refusals with made-up lines.
 * The later ones can't know exact values, so they check that samples are present, positive,
 * plausible and stable between renders.
 */
#include "serve/process_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace {

using ::testing::HasSubstr;

// The value of an unlabelled sample `name` in the text format, if it is a number.
std::optional<double> sample(const std::string& text, const std::string& name) {
  // The newline before and the space after make this match a whole name at the start of a line. A
  // "# TYPE" line or a sample with labels is passed over.
  const std::string head = "\n" + name + " ";
  const auto at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + head.size();
  const auto end = text.find('\n', begin);
  const std::string value = text.substr(begin, end - begin);
  // std::stod would accept "nan" or "inf" and would ignore trailing text, so the characters are
  // checked first.
  if (value.empty() || value.find_first_not_of("0123456789.e+") != std::string::npos)
    return std::nullopt;
  return std::stod(value);
}

TEST(ProcessStat, ReadsTheFieldsAfterTheCommandName) {
  // A command name with spaces and parentheses of its own: the fields
  // count from the last ')'.
  const std::string line =
      "4242 (tq (x) y) S 1 4242 4242 0 -1 4194560 1500 0 0 0 "
      "17 5 0 0 20 0 3 0 987654 123456789 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 "
      "0 0 17 1 0 0 0 0 0\n";
  // Counting S as the first field after the last ')', 17 is the 12th, 5 the 13th, 987654 the 20th
  // and 2048 the 22nd.
  const auto stat = parseProcessStat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->userTicks, 17u);
  EXPECT_EQ(stat->systemTicks, 5u);
  EXPECT_EQ(stat->startTicks, 987654u);
  EXPECT_EQ(stat->residentPages, 2048u);
}

TEST(ProcessStat, RefusesWhatIsNotItsForm) {
  // In turn: empty text, no parentheses, a line that ends too early, and a long enough one with x
  // where the user ticks belong.
  for (const char* text : {"", "4242 tq S 1 2 3", "4242 (tq) S 1 2 3\n",
                           "4242 (tq) S 1 4242 4242 0 -1 4194560 1500 0 0 0 x 5 0 0 20 0 3 0 9 "
                           "12 2048 1\n"})
    EXPECT_FALSE(parseProcessStat(text)) << text;
}

TEST(ProcessMetrics, ShowTheBuildAndThisProcess) {
  MetricsRegistry registry;
  addProcessMetrics(registry);
  const std::string text = registry.render();
  EXPECT_THAT(text, HasSubstr("# TYPE tq_collect_build_info gauge\n"
                              "tq_collect_build_info{version=\"" TQ_VERSION "\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  for (const char* name :
       {"process_start_time_seconds", "process_cpu_seconds_total", "process_open_fds",
        "process_max_fds", "process_resident_memory_bytes"}) {
    const auto value = sample(text, name);
    ASSERT_TRUE(value) << name << " has no number:\n" << text;
    EXPECT_GT(*value, 0) << name;
  }
  // Started a moment ago, not at boot or the epoch.
  EXPECT_NEAR(sample(text, "process_start_time_seconds").value_or(0),
              static_cast<double>(std::time(nullptr)), 600);
}

TEST(ProcessMetrics, TheStartTimeIsTheSameAtEveryScrape) {
  MetricsRegistry registry;
  addProcessMetrics(registry);
  const auto first = sample(registry.render(), "process_start_time_seconds");
  ASSERT_TRUE(first);
  // Compared for exact equality: a start time worked out afresh from a moving clock could differ
  // slightly between renders.
  for (int scrape = 0; scrape < 50; ++scrape)
    EXPECT_EQ(sample(registry.render(), "process_start_time_seconds"), first) << scrape;
}

}  // namespace
