#include "check/witnessed_time.h"

#include <algorithm>

#include "log/checkpoint.h"
#include "log/note.h"

std::optional<sys_seconds> cosignedAt(std::string_view note, const CosignatureVerifier& witness) {
  const auto lines = openCosignatures(note, witness);
  if (!lines) return std::nullopt;
  std::uint64_t earliest = UINT64_MAX;
  for (const Cosignature& line : *lines) earliest = std::min(earliest, line.timestamp);
  return sys_seconds(std::chrono::seconds(earliest));
}

std::optional<sys_seconds> quorumTime(std::string_view note,
                                      const std::vector<CosignatureVerifier>& witnesses,
                                      std::size_t quorum) {
  std::vector<sys_seconds> times;
  for (std::size_t i = 0; i < witnesses.size(); ++i)
    if (!keyListedBefore(witnesses, i))
      if (const auto when = cosignedAt(note, witnesses[i])) times.push_back(*when);
  if (quorum == 0 || times.size() < quorum) return std::nullopt;
  std::nth_element(times.begin(), times.begin() + (quorum - 1), times.end());
  return times[quorum - 1];
}

std::expected<WitnessedTimes, std::string> WitnessedTimes::load(Store& store,
                                                                const CheckpointSigners& signers) {
  const auto kept = store.allCosigned();
  if (!kept) return std::unexpected(kept.error());
  WitnessedTimes times;
  for (const StoredCheckpoint& stored : *kept) {
    const auto text = openNote(stored.note, signers.log);
    const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
    if (!checkpoint || checkpoint->origin != signers.log.name || checkpoint->size != stored.size)
      continue;
    const auto when = quorumTime(stored.note, signers.witnesses, signers.quorum);
    if (!when) continue;
    // The witnesses vouch for this root; the stored tree must be the same.
    const auto root = treeRoot(store, checkpoint->size);
    if (!root) return std::unexpected(root.error());
    if (*root != checkpoint->root) continue;
    times.cosigned_.push_back({checkpoint->size, checkpoint->root, *when});
  }
  times.earliestFromHere_.resize(times.cosigned_.size());
  for (std::size_t i = times.cosigned_.size(); i-- > 0;) {
    const std::size_t next = i + 1 < times.cosigned_.size() ? times.earliestFromHere_[i + 1] : i;
    times.earliestFromHere_[i] =
        times.cosigned_[next].quorumTime < times.cosigned_[i].quorumTime ? next : i;
  }
  return times;
}

std::expected<std::optional<sys_seconds>, std::string> WitnessedTimes::earliest(
    Store& store, std::uint64_t index, std::string_view leafData) const {
  const auto first = std::upper_bound(
      cosigned_.begin(), cosigned_.end(), index,
      [](std::uint64_t entry, const Cosigned& checkpoint) { return entry < checkpoint.size; });
  if (first == cosigned_.end()) return std::nullopt;
  const Cosigned& best = cosigned_[earliestFromHere_[first - cosigned_.begin()]];
  const auto path = inclusionProof(store, index, best.size);
  if (!path) return std::unexpected(path.error());
  if (!verifyInclusion(leafHash(leafData), index, best.size, *path, best.root))
    return std::unexpected("wpis nr " + std::to_string(index) +
                           " nie należy do drzewa kontrasygnowanego punktu kontrolnego " +
                           std::to_string(best.size));
  return best.quorumTime;
}
