#pragma once

// A mirror: a verified copy of a log, kept in a database of the log's own
// form, so that `verify`, `audit` and `serve --read-only` work on it.
//
// One step takes the log's signed (and, if asked, cosigned) checkpoint, proves
// it consistent with the copy's newest one through the log's hash tiles, then
// takes every new entry's signed receipt from the receipt bundles: each
// signature must verify under the log's key, each receipt text must hash to
// the leaf in the level-0 tile, and the tree rebuilt from them must have the
// root of every signed checkpoint on the way and of the new one. Last come the
// checkpoints the log kept once its witnesses cosigned them, each of the
// copy's tree. Nothing unsigned is trusted.
//
// A step is committed in parts of a few thousand entries, so that its memory
// does not grow with the log: each part ends at one of the log's signed
// checkpoints, and is committed only once that checkpoint's tree is proven a
// prefix of the new one. A step cut short leaves the copy at such a
// checkpoint, a log in the form `serve` writes, and the next step goes on
// from there.
//
// The step's parts, in the order it takes them: checkpoints.h (the copy's
// and the log's checkpoints, and whether one extends the other through
// remote_tiles.h), copy_entries.h (the new entries from receipt_bundles.h),
// settle_by_receipts.h (when the tiles and the receipts disagree),
// cosigned_copy.h (the checkpoints the log's witnesses cosigned), sweep.h
// (the copy's older entries read again), and evidence.h (what is kept of a
// lie).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "log/cosignature.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"
#include "mirror/sweep.h"
#include "store/store.h"

struct MirrorStep {
  std::uint64_t from = 0;  // sizes of the copy before and after
  std::uint64_t to = 0;
};

// One step; nothing is written before it checks (see above). `stopping` is
// asked between bundles: true ends the step at once. A step that succeeds
// ends with its share of the sweep (sweep.h) at `interval`, the time until
// the next step.
std::expected<MirrorStep, MirrorProblem> mirrorStep(
    Store& store, LogSource& source, const CheckpointSigners& settings,
    const std::function<bool()>& stopping = {},
    std::chrono::seconds interval = defaultStepInterval);
