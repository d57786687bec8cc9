#include "check/witnessed_time.h"

#include <algorithm>

#include "log/checkpoint.h"
#include "log/note.h"

std::optional<sys_seconds> cosignedAt(std::string_view note, const CosignatureVerifier& witness) {
  const auto line = openCosignatures(note, witness);
  if (!line) return std::nullopt;
  return sys_seconds(std::chrono::seconds(line->timestamp));
}

WitnessTimes witnessTimes(std::string_view note,
                          const std::vector<CosignatureVerifier>& witnesses) {
  WitnessTimes times(witnesses.size());
  for (std::size_t i = 0; i < witnesses.size(); ++i)
    if (!keyListedBefore(witnesses, i))
      if (const auto line = openCosignatures(note, witnesses[i])) times[i] = line->timestamp;
  return times;
}

std::optional<sys_seconds> quorumOf(const WitnessTimes& times, std::size_t quorum) {
  std::vector<std::uint64_t> given;
  for (const auto& time : times)
    if (time) given.push_back(*time);
  if (quorum == 0 || given.size() < quorum) return std::nullopt;
  std::nth_element(given.begin(), given.begin() + (quorum - 1), given.end());
  return sys_seconds(std::chrono::seconds(given[quorum - 1]));
}

std::optional<sys_seconds> quorumTime(std::string_view note,
                                      const std::vector<CosignatureVerifier>& witnesses,
                                      std::size_t quorum) {
  return quorumOf(witnessTimes(note, witnesses), quorum);
}

WitnessTimes WitnessClocks::counted(std::string_view note, std::uint64_t size) {
  WitnessTimes times = witnessTimes(note, witnesses_);
  for (std::size_t i = 0; i < times.size(); ++i) {
    Latest& latest = latest_[i];
    if (latest.unreliable) times[i].reset();
    if (!times[i]) continue;
    if (latest.seen && *times[i] < latest.time) {
      latest.unreliable = true;
      steps_.push_back({i, size, *times[i], latest.size, latest.time});
      times[i].reset();
      continue;
    }
    latest = {*times[i], size, true, false};
  }
  return times;
}

std::string clockStepText(const ClockStep& step,
                          const std::vector<CosignatureVerifier>& witnesses) {
  const auto utc = [](std::uint64_t time) {
    return formatUtc(sys_seconds(std::chrono::seconds(time))) + " UTC";
  };
  const std::string size = std::to_string(step.size);
  return "Świadek " + witnesses[step.witness].name + " jest niewiarygodny od rozmiaru " + size +
         ": przy tym rozmiarze podał czas " + std::to_string(step.time) + " (" + utc(step.time) +
         "), wcześniejszy niż " + std::to_string(step.earlierTime) + " (" + utc(step.earlierTime) +
         ") przy rozmiarze " + std::to_string(step.earlierSize) +
         ". Jego kontrasygnat od rozmiaru " + size +
         " nie liczę. To błąd zegara świadka, nie dziennika.";
}

std::expected<WitnessedTimes, std::string> WitnessedTimes::load(Store& store,
                                                                const CheckpointSigners& signers) {
  const auto kept = store.allCosigned();
  if (!kept) return std::unexpected(kept.error());
  WitnessedTimes times;
  WitnessClocks clocks(signers.witnesses);
  for (const StoredCheckpoint& stored : *kept) {
    const auto text = openNote(stored.note, signers.log);
    const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
    if (!checkpoint || checkpoint->origin != signers.log.name || checkpoint->size != stored.size)
      continue;
    // The witnesses vouch for this root; the stored tree must be the same.
    const auto root = treeRoot(store, checkpoint->size);
    if (!root) return std::unexpected(root.error());
    if (*root != checkpoint->root) continue;
    const auto when = quorumOf(clocks.counted(stored.note, stored.size), signers.quorum);
    if (!when) continue;
    times.cosigned_.push_back({checkpoint->size, checkpoint->root, *when});
  }
  times.clockSteps_ = clocks.steps();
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
