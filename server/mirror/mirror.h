#pragma once

// A mirror: a verified copy of a log, kept in a database of the log's own
// form, so that `verify`, `audit` and `serve --read-only` work on it.
//
// One step takes the log's signed (and, if asked, cosigned) checkpoint, proves
// it consistent with the copy's newest one through the log's hash tiles, then
// takes every new entry's signed receipt from the receipt bundles: each
// signature must verify under the log's key, each receipt text must hash to
// the leaf in the level-0 tile, and the tree rebuilt from them must have the
// root of every signed checkpoint on the way and of the new one. Nothing
// unsigned is trusted.
//
// A step is committed in parts of a few thousand entries, so that its memory
// does not grow with the log: each part ends at one of the log's signed
// checkpoints, and is committed only once that checkpoint's tree is proven a
// prefix of the new one. A step cut short leaves the copy at such a
// checkpoint, a log in the form `serve` writes, and the next step goes on
// from there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "log/cosignature.h"
#include "mirror/log_source.h"
#include "log/note.h"
#include "store/store.h"

// Why a step stopped. Only a contradiction between things the log's key
// signed makes the log `lying` (two signed trees of which neither extends
// the other, signed receipts that do not make a signed checkpoint's tree, a
// checksum in two signed receipts), and the step says what shows it.
// Anything unsigned that does not check out (a tile, a bundle, a signature
// that does not verify, too few cosignatures, a timeout) could be a proxy's
// or the network's doing: the log is `unavailable` (or unverifiable) for now.
// Otherwise the copy could not be kept (`local`), or a stop was asked for
// (`stopped`: the copy is left at its last committed part).
struct MirrorProblem {
  enum class Kind { lying, unavailable, local, stopped };
  Kind kind = Kind::unavailable;
  std::string message;
  std::string ownCheckpoint;    // the copy's newest checkpoint, signed
  std::string theirCheckpoint;  // what the log served, verbatim
  std::string detail;           // the failing proof or item
};

struct MirrorStep {
  std::uint64_t from = 0;  // sizes of the copy before and after
  std::uint64_t to = 0;
};

// One step; nothing is written before it checks (see above). `stopping` is
// asked between bundles: true ends the step at once.
std::expected<MirrorStep, MirrorProblem> mirrorStep(Store& store, LogSource& source,
                                                    const CheckpointSigners& settings,
                                                    const std::function<bool()>& stopping = {});

// The evidence of a lying log, in a new file beside the database (never one
// that exists); returns its path.
std::expected<std::string, std::string> keepEvidence(const std::string& databasePath,
                                                     const std::string& sourceUrl,
                                                     const MirrorProblem& problem);
