/*
 * Counts cosignatures per log and turns them into text for the caller to log. A summary goes out
 * only with a cosignature that comes at least a period after the last summary, as no timer runs.
 */
#include "witness/cosigning_tally.h"

std::optional<std::string> CosigningTally::cosigned(const std::string& origin, std::uint64_t size,
                                                    Clock::time_point now) {
  if (!lastTold_) lastTold_ = now;
  const auto [entry, first] = logs_.try_emplace(origin);
  entry->second.newestSize = size;
  // A log's first is told at once and left out of sinceTold, and telling it does not restart the
  // period.
  if (first) {
    return "tq-collect: pierwsza kontrasygnata dla " + origin + " (rozmiar " +
           std::to_string(size) + ")\n";
  }
  ++entry->second.sinceTold;
  if (now - *lastTold_ < period_) return std::nullopt;
  std::string lines;
  for (auto& [name, tally] : logs_) {
    if (tally.sinceTold == 0) continue;
    lines += "tq-collect: kontrasygnaty dla " + name + ": " + std::to_string(tally.sinceTold) +
             " od poprzedniego podsumowania, ostatnia przy rozmiarze " +
             std::to_string(tally.newestSize) + "\n";
    tally.sinceTold = 0;
  }
  lastTold_ = now;
  return lines;
}
