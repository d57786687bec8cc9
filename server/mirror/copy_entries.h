#pragma once

// A step's copy of the log's new entries, from the copy's tree up to the
// log's checkpoint, whose tree was already shown to extend the copy's.
//
// Every new entry, by bundles of 256, and the signed checkpoints between:
// each receipt must verify under the log's key and hash to its leaf in the
// level-0 tile, each checksum must be new, and each bundled checkpoint must
// sign the tree rebuilt so far. The entries are committed in parts, each
// ending at one of those checkpoints once its tree is proven (by a
// consistency proof from the log's tiles) a prefix of the one the step
// copies. So the copy is always a log of the form `serve` writes, at a
// checkpoint that the log cannot later disown; a copy cut short (killed, or
// stopped by a lie) is left there.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/cosignature.h"
#include "log/merkle.h"
#include "mirror/checkpoints.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"
#include "mirror/remote_tiles.h"
#include "store/checksum_index.h"
#include "store/store.h"

class EntryCopy {
 public:
  // From `frontier`, the copy's tree at `own` (none for an empty copy), to
  // the log's `theirs`. `stopping` is asked between bundles.
  EntryCopy(Store& store, LogSource& source, const CheckpointSigners& settings,
            const std::function<bool()>& stopping, const std::optional<OpenedCheckpoint>& own,
            const OpenedCheckpoint& theirs, TreeFrontier frontier)
      : store_(store),
        source_(source),
        settings_(settings),
        stopping_(stopping),
        own_(own),
        theirs_(theirs),
        frontier_(std::move(frontier)) {}

  std::expected<void, MirrorProblem> run(RemoteTiles& tiles);

 private:
  // A part's batches, all but the last ending at a signed checkpoint; the
  // last gathers entries towards the next one.
  struct Part {
    std::vector<Batch> batches;
    std::uint64_t signedEntries = 0;  // entries in the batches that end at a checkpoint
    std::uint64_t unsignedEntries = 0;
    MerkleHash signedRoot{};  // the tree at the last of those checkpoints
  };

  std::expected<void, MirrorProblem> copyEntries(RemoteTiles& tiles);
  std::expected<void, MirrorProblem> commitSignedPart(RemoteTiles& tiles);
  std::expected<void, MirrorProblem> commit(const std::vector<Batch>& batches);
  void startBatch() { part_.batches.emplace_back(); }
  std::expected<void, MirrorProblem> copyBundle(RemoteTiles& tiles, std::uint64_t bundle);
  std::expected<void, MirrorProblem> takeCheckpoints(std::vector<std::string>::const_iterator& next,
                                                     std::vector<std::string>::const_iterator end);
  std::expected<void, MirrorProblem> addEntry(RemoteTiles& tiles, const std::string& receipt,
                                              const std::expected<std::string, std::string>& text);
  bool isFresh(const std::string& sha256);
  MirrorProblem settle(const MirrorProblem& tileProblem);

  Store& store_;
  LogSource& source_;
  const CheckpointSigners& settings_;
  const std::function<bool()>& stopping_;
  const std::optional<OpenedCheckpoint>& own_;
  const OpenedCheckpoint& theirs_;
  TreeFrontier frontier_;
  Part part_;
  std::optional<std::uint64_t> lastTaken_;  // the size of the last bundled checkpoint taken
  ChecksumIndex committed_;                 // the copy's committed entries
  std::set<std::string> seen_;              // the part's
};
