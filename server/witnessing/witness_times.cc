/*
 * Judges a witness's cosignature times against the log's clock and the times taken at smaller
 * sizes; a refused line returns before any state changes.
 */
#include "witnessing/witness_times.h"

#include <algorithm>

void WitnessTimes::resume(std::uint64_t size, std::uint64_t time) {
  size_ = size;
  at_ = time;
}

WitnessTimes::Judged WitnessTimes::judge(std::uint64_t size, std::uint64_t time,
                                         std::uint64_t now) {
  const std::uint64_t latestAllowed = now + static_cast<std::uint64_t>(witnessClockAhead.count());
  if (time > latestAllowed) return {Verdict::farAhead, latestAllowed, 0};
  const bool newer = size > size_;
  const bool atNewest = newer && at_ >= before_;
  // After size 10 at time 100, a line at size 12 must be 100 or later; another at size 10 is held
  // only to before_.
  const std::uint64_t floor = atNewest ? at_ : before_;
  const std::uint64_t floorSize = atNewest ? size_ : beforeSize_;
  if (time < floor) return {Verdict::backDated, floor, floorSize};
  if (newer) {
    before_ = floor;
    beforeSize_ = floorSize;
    size_ = size;
    at_ = time;
  } else {
    at_ = std::max(at_, time);
  }
  return {};
}
