#pragma once

// When independent witnesses saw an entry in the log. Each kept cosigned
// checkpoint carries its witnesses' own times; an entry covered by a
// checkpoint that a quorum cosigned by a time was in the log by then,
// whatever the log's clock said. Only what the log and the listed witnesses
// signed counts, and only a tree whose root the stored nodes agree with.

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

 private:
  struct Cosigned {
    std::uint64_t size = 0;
    MerkleHash root{};
    sys_seconds quorumTime{};  // when the quorum-th witness had cosigned
  };
  std::vector<Cosigned> cosigned_;             // by size
  std::vector<std::size_t> earliestFromHere_;  // which of cosigned_[i..] has the earliest time
};

// When `witness` first cosigned `note`: its earliest line, if all of its
// lines are valid; nothing otherwise.
std::optional<sys_seconds> cosignedAt(std::string_view note, const CosignatureVerifier& witness);

// The time by which `quorum` of `witnesses` had cosigned `note` (each
// witness's cosignedAt counts, a key listed twice once); nothing when fewer did.
std::optional<sys_seconds> quorumTime(std::string_view note,
                                      const std::vector<CosignatureVerifier>& witnesses,
                                      std::size_t quorum);
