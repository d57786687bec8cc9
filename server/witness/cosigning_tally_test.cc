/*
 * Runs one tally through a timed script of cosignatures for two logs and compares the text
 * returned at each step, an empty string standing for no text.
 */
#include "witness/cosigning_tally.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(CosigningTally, TellsEachLogsFirstCosignatureThenACountOncePerPeriod) {
  CosigningTally tally(60s);
  const CosigningTally::Clock::time_point start{};
  struct Step {
    std::string origin;
    std::uint64_t size;
    std::chrono::seconds at;
    std::string told;
  };
  // The step at 0 s starts the first period. At 60 s a.example/log has counted sizes 2, 3 and 4,
  // so 3, while b.example/log still has 0 and is left out. The next summary is due from 120 s, so
  // the one at 121 s takes in sizes 8 and 9.
  const std::vector<Step> steps = {
      {"a.example/log", 1, 0s,
       "tq-collect: pierwsza kontrasygnata dla a.example/log (rozmiar 1)\n"},
      {"a.example/log", 2, 10s, ""},
      {"b.example/log", 7, 20s,
       "tq-collect: pierwsza kontrasygnata dla b.example/log (rozmiar 7)\n"},
      {"a.example/log", 3, 59s, ""},
      {"a.example/log", 4, 60s,
       "tq-collect: kontrasygnaty dla a.example/log: 3 od poprzedniego podsumowania, ostatnia "
       "przy rozmiarze 4\n"},
      {"b.example/log", 8, 61s, ""},  // the next word is a period after the last
      {"b.example/log", 9, 121s,
       "tq-collect: kontrasygnaty dla b.example/log: 2 od poprzedniego podsumowania, ostatnia "
       "przy rozmiarze 9\n"},
  };
  for (const auto& step : steps) {
    const auto told = tally.cosigned(step.origin, step.size, start + step.at);
    EXPECT_EQ(told.value_or(""), step.told) << step.origin << " at " << step.at.count() << " s";
  }
}

}  // namespace
