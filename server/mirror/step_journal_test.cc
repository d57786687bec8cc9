/*
 * Runs one journal through a table of steps at made-up times and checks which of them yield a
 * line. The rows share the journal's state, so their order matters and a row added in the middle
 * changes the counts in later summaries.
 */
#include "mirror/step_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;

TEST(StepJournal, ALineWhenTheCopyChangedAndAtMostAnHourlySummaryOtherwise) {
  const StepJournal::Clock::time_point start{};
  StepJournal journal("log.example", start);
  const struct {
    const char* what;
    bool failed;
    std::uint64_t from, to;
    StepJournal::Clock::duration at;
    const char* line;  // nullptr: none
  } steps[] = {
      {"the first step", false, 7, 7, seconds(0), "kopia log.example: rozmiar 7 (nowych wpisów 0)"},
      {"nothing new", false, 7, 7, seconds(10), nullptr},
      {"nothing new again", false, 7, 7, minutes(30), nullptr},
      {"new entries", false, 7, 9, minutes(31), "kopia log.example: rozmiar 9 (nowych wpisów 2, "},
      {"nothing new after them", false, 9, 9, minutes(32), nullptr},
      {"a failed step", true, 0, 0, minutes(33), nullptr},
      {"the first after a failure", false, 9, 9, minutes(34),
       "kopia log.example: rozmiar 9 (nowych wpisów 0)"},
      {"an hour since the start", false, 9, 9, minutes(60),
       "kopia log.example: rozmiar 9 bez zmian; od poprzedniego podsumowania kroków 8, nowych "
       "wpisów 2, nieudanych kroków 1"},
      {"just after the summary", false, 9, 9, minutes(61), nullptr},
      {"less than an hour after it", false, 9, 9, minutes(119), nullptr},
      {"an hour after it", false, 9, 9, minutes(120),
       "kopia log.example: rozmiar 9 bez zmian; od poprzedniego podsumowania kroków 3, nowych "
       "wpisów 0, nieudanych kroków 0"},
  };
  for (const auto& step : steps) {
    if (step.failed) {
      journal.failed();
      continue;
    }
    // The growth row leaves out the rate that follows its count: two entries in 0.5 seconds would
    // read 4 per second.
    const auto line = journal.caughtUp(step.from, step.to, 0.5, start + step.at);
    if (!step.line) {
      // The message is built only when the check fails, that is when there is a line to
      // dereference.
      EXPECT_FALSE(line) << step.what << ": " << *line;
      continue;
    }
    // ASSERT rather than EXPECT, because the next check dereferences the line.
    ASSERT_TRUE(line) << step.what;
    EXPECT_THAT(*line, HasSubstr(step.line)) << step.what;
  }
}

}  // namespace
