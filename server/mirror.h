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
#include <string>
#include <vector>

#include "cosignature.h"
#include "log_source.h"
#include "note.h"
#include "store.h"

struct MirrorSettings {
  NoteVerifier log;
  std::vector<CosignatureVerifier> witnesses;
  std::size_t quorum = 0;  // cosignatures the log's checkpoint needs
};

// Why a step stopped. A log that contradicts its own signatures is `lying`,
// and the step says what shows it; otherwise the log could not be read
// (`unavailable`) or the copy could not be kept (`local`).
struct MirrorProblem {
  enum class Kind { lying, unavailable, local };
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

// One step; nothing is written before it checks (see above).
std::expected<MirrorStep, MirrorProblem> mirrorStep(Store& store, LogSource& source,
                                                    const MirrorSettings& settings);

// The checkpoint note's text when it carries the log's signature and, when
// witnesses are given, at least `quorum` of their cosignatures.
std::expected<std::string, std::string> openMirroredCheckpoint(std::string_view note,
                                                               const MirrorSettings& settings);

// The evidence of a lying log, in a new file beside the database (never one
// that exists); returns its path.
std::expected<std::string, std::string> keepEvidence(const std::string& databasePath,
                                                     const std::string& sourceUrl,
                                                     const MirrorProblem& problem);
