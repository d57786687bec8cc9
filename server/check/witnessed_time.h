#pragma once

// When independent witnesses saw an entry in the log. Each kept cosigned
// checkpoint carries its witnesses' own times; an entry covered by a
// checkpoint that a quorum cosigned by a time was in the log by then,
// whatever the log's clock said. Only what the log and the listed witnesses
// signed counts, and only a tree whose root the stored nodes agree with.
// A witness's times are its own: one whose times go back along the kept
// notes is unreliable from there on and counts no more (WitnessClocks), so
// that it can neither make an entry earlier nor fail the log.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/cosignature.h"
#include "log/merkle.h"
#include "log/timestamp.h"
#include "store/store.h"

// Where a witness's times went back: at `size` its line bears `time`,
// earlier than `earlierTime`, which it had signed at the smaller
// `earlierSize` (its latest time there).
struct ClockStep {
  std::size_t witness = 0;  // its place among the listed witnesses
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  std::uint64_t earlierSize = 0;
  std::uint64_t earlierTime = 0;
  bool operator==(const ClockStep&) const = default;
};

// Each listed witness's time on a note: its earliest valid line, if any.
using WitnessTimes = std::vector<std::optional<std::uint64_t>>;

// Follows the listed witnesses' times along a log's kept notes, in size
// order. Once a witness's time goes back, it is unreliable from that size
// on: its lines there and after count for nothing.
class WitnessClocks {
 public:
  explicit WitnessClocks(std::vector<CosignatureVerifier> witnesses)
      : witnesses_(std::move(witnesses)), latest_(witnesses_.size()) {}

  // The times that count on the note of `size`, one larger than the last.
  WitnessTimes counted(std::string_view note, std::uint64_t size);
  // Each unreliable witness, once, by where its time went back.
  const std::vector<ClockStep>& steps() const { return steps_; }

 private:
  struct Latest {
    std::uint64_t time = 0;
    std::uint64_t size = 0;
    bool seen = false;
    bool unreliable = false;
  };
  std::vector<CosignatureVerifier> witnesses_;
  std::vector<Latest> latest_;
  std::vector<ClockStep> steps_;
};

// The line that names an unreliable witness, for audit and verify.
std::string clockStepText(const ClockStep& step, const std::vector<CosignatureVerifier>& witnesses);

// Each listed witness's time on `note`; a key listed again has none.
WitnessTimes witnessTimes(std::string_view note, const std::vector<CosignatureVerifier>& witnesses);

// The time by which `quorum` of those had cosigned; nothing when fewer did.
std::optional<sys_seconds> quorumOf(const WitnessTimes& times, std::size_t quorum);

class WitnessedTimes {
 public:
  // Reads every kept cosigned checkpoint of `store` once.
  static std::expected<WitnessedTimes, std::string> load(Store& store,
                                                         const CheckpointSigners& signers);

  // The earliest time by which a quorum had cosigned a checkpoint holding
  // entry `index`, whose leaf data (the receipt's text) is `leafData`;
  // nothing when no kept checkpoint was cosigned by a quorum.
  std::expected<std::optional<sys_seconds>, std::string> earliest(Store& store, std::uint64_t index,
                                                                  std::string_view leafData) const;

  // The witnesses whose times went back: their lines from there on did not count.
  const std::vector<ClockStep>& clockSteps() const { return clockSteps_; }

 private:
  struct Cosigned {
    std::uint64_t size = 0;
    MerkleHash root{};
    sys_seconds quorumTime{};  // when the quorum-th witness had cosigned
  };
  std::vector<Cosigned> cosigned_;             // by size
  std::vector<std::size_t> earliestFromHere_;  // which of cosigned_[i..] has the earliest time
  std::vector<ClockStep> clockSteps_;
};

// When `witness` first cosigned `note`: its earliest valid line, if any.
std::optional<sys_seconds> cosignedAt(std::string_view note, const CosignatureVerifier& witness);

// The time by which `quorum` of `witnesses` had cosigned `note` (each
// witness's cosignedAt counts, a key listed twice once); nothing when fewer did.
std::optional<sys_seconds> quorumTime(std::string_view note,
                                      const std::vector<CosignatureVerifier>& witnesses,
                                      std::size_t quorum);
