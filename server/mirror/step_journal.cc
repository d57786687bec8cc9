/*
 * Counts steps, entries and failures, and decides which steps deserve a log line. The caller
 * passes in the time, so the class never reads a clock.
 */
#include "mirror/step_journal.h"

#include <cstdio>

StepJournal::StepJournal(std::string origin, Clock::time_point start)
    : origin_(std::move(origin)), summaryDue_(start + summaryEvery) {}

std::optional<std::string> StepJournal::caughtUp(std::uint64_t from, std::uint64_t to,
                                                 double seconds, Clock::time_point now) {
  const std::uint64_t added = to - from;
  ++steps_;
  added_ += added;
  const std::string size = "kopia " + origin_ + ": rozmiar " + std::to_string(to);
  if (added > 0 || !sizeSaid_) {
    sizeSaid_ = true;
    char rate[64] = "";
    if (added > 0 && seconds > 0)
      std::snprintf(rate, sizeof rate, ", %.0f wpisów/s", static_cast<double>(added) / seconds);
    return size + " (nowych wpisów " + std::to_string(added) + rate + ")";
  }
  // A growth line returns before this point and leaves the counters and the due time alone, so the
  // next summary still covers that step.
  if (now < summaryDue_) return std::nullopt;
  std::string summary = size + " bez zmian; od poprzedniego podsumowania kroków " +
                        std::to_string(steps_) + ", nowych wpisów " + std::to_string(added_) +
                        ", nieudanych kroków " + std::to_string(failures_);
  summaryDue_ = now + summaryEvery;
  steps_ = added_ = failures_ = 0;
  return summary;
}

void StepJournal::failed() {
  ++steps_;
  ++failures_;
  sizeSaid_ = false;
}
