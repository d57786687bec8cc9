#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// What the witness tells its service log of the cosignatures it gives: the
// first one for each log, then at most once a period how many it gave each
// log since the last word, never a line per request.
class CosigningTally {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CosigningTally(Clock::duration period = std::chrono::hours(1)) : period_(period) {}

  // One cosignature for `origin` at `size`; returns the lines to log, if any.
  std::optional<std::string> cosigned(const std::string& origin, std::uint64_t size,
                                      Clock::time_point now);

 private:
  struct PerLog {
    std::uint64_t sinceTold = 0;
    std::uint64_t newestSize = 0;
  };
  Clock::duration period_;
  std::map<std::string, PerLog> logs_;
  std::optional<Clock::time_point> lastTold_;
};
