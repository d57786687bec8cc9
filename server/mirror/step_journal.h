#pragma once

// What the mirror's service log says of the steps that caught up: a line
// when the copy grew, at the first step and at the first after a failed
// one; otherwise an hourly summary at most, not a line a step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class StepJournal {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours summaryEvery{1};

  StepJournal(std::string origin, Clock::time_point start);

  // A step caught up from `from` to `to` entries in `seconds`: the line to
  // write, if any.
  std::optional<std::string> caughtUp(std::uint64_t from, std::uint64_t to, double seconds,
                                      Clock::time_point now);
  // A step failed (its own line is written by whoever saw why).
  void failed();

 private:
  std::string origin_;
  bool sizeSaid_ = false;  // since the start or the last failure
  Clock::time_point summaryDue_;
  // Since the last summary.
  std::uint64_t steps_ = 0;
  std::uint64_t added_ = 0;
  std::uint64_t failures_ = 0;
};
