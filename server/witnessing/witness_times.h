#pragma once

// The times of a witness's cosignatures that the log takes: never going
// back as the sizes grow, never far ahead of the log's own clock.

#include <chrono>
#include <cstdint>

// How far ahead of the log's own clock a witness's cosignature time may be.
// A witness's clock kept by NTP is within a second of the log's; one left to
// drift may be some seconds a day off. A time beyond this is a clock gone
// wrong: kept, it would stand as that witness's word on when the log held
// those entries, and every honest line after it would be earlier. Refused,
// one such line keeps the witness out of the quorum no longer than this.
inline constexpr std::chrono::seconds witnessClockAhead{60};

// One witness's cosignature times as the log takes them. `audit --witness`
// holds each witness's kept times to never going back as the sizes grow, so
// a line is taken only if its time is no earlier than the witness's at a
// smaller size, and no more than witnessClockAhead ahead of the log's clock.
class WitnessTimes {
 public:
  enum class Verdict { taken, backDated, farAhead };
  struct Judged {
    Verdict verdict = Verdict::taken;
    // backDated: the time the line is earlier than, and its size;
    // farAhead: the latest time allowed.
    std::uint64_t limit = 0;
    std::uint64_t limitSize = 0;
    bool operator==(const Judged&) const = default;
  };

  // The witness's line kept before (the newest kept that carries one).
  void resume(std::uint64_t size, std::uint64_t time);
  // Its line at `size` of `time`, the log's clock reading `now` (POSIX
  // seconds); one taken counts from now on. The sizes sent to a witness
  // never go down.
  Judged judge(std::uint64_t size, std::uint64_t time, std::uint64_t now);

 private:
  std::uint64_t size_ = 0;        // the newest size with a line taken
  std::uint64_t at_ = 0;          // the latest time taken at size_
  std::uint64_t before_ = 0;      // the latest time taken below size_
  std::uint64_t beforeSize_ = 0;  // the size it was taken at
};
