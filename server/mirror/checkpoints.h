#pragma once

// A step's first checks: the copy's newest checkpoint and its tree, the
// log's newest checkpoint, and whether the log's tree extends the copy's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "log/checkpoint.h"
#include "log/cosignature.h"
#include "log/merkle.h"
#include "log/note.h"
#include "mirror/mirror_problem.h"
#include "mirror/remote_tiles.h"
#include "store/store.h"

struct OpenedCheckpoint {
  std::string note;
  Checkpoint checkpoint;
};

// A checkpoint the log signed. One that does not verify may be a proxy's
// doing: the log is then unverifiable, not lying. `served`: the log's
// newest, which may carry witnesses' lines; a bundled one carries the
// log's signature alone. The note kept is as `audit` wants it and as
// `serve` writes it: the text and exactly the log's signature.
std::expected<OpenedCheckpoint, MirrorProblem> openCheckpointNote(const std::string& note,
                                                                  const NoteVerifier& log,
                                                                  bool served);

// The copy's newest checkpoint; nothing while the copy is empty.
std::expected<std::optional<OpenedCheckpoint>, MirrorProblem> readCopyCheckpoint(
    Store& store, const NoteVerifier& log);

// The copy's tree at its checkpoint `own`, which must have that root.
std::expected<TreeFrontier, MirrorProblem> loadCopyTree(Store& store, const Checkpoint& own);

// The log's newest checkpoint `note` (as served) has the witnesses' quorum.
std::expected<void, MirrorProblem> checkCosigned(const std::string& note,
                                                 const CheckpointSigners& settings);

// The log serves a checkpoint smaller than the copy's (of `copySize`): an
// old page kept by a cache or a proxy when the copy's tree of that size has
// its root; otherwise two signed trees of which neither extends the other.
MirrorProblem olderThanCopy(Store& store, std::uint64_t copySize, const Checkpoint& theirs);

// The tree of `size` leaves with `root` must be a prefix of the log's new
// one, `theirs`: RFC 6962's consistency proof, made from the log's tiles and
// checked against both roots. `olderNote` is the log's checkpoint of that
// tree, or empty for the copy's own.
std::expected<void, MirrorProblem> checkPrefix(RemoteTiles& tiles, std::uint64_t size,
                                               const MerkleHash& root, const std::string& olderNote,
                                               const Checkpoint& theirs);
