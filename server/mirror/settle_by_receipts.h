#pragma once

// A check against the log's tiles failed. Tiles are not signed: a proxy or
// a broken disk could have changed them. What the log signed decides: the
// tree rebuilt from `copied` (the tree the step has so far) to the log's
// checkpoint `theirs` out of its signed receipts. If that has the
// checkpoint's root, only the tiles are wrong (the log is unavailable); if
// not, the log signed receipts and a checkpoint that contradict each other
// (it is lying). A `tileProblem` that is no lie is given back as it is.

#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"

MirrorProblem settleByReceipts(const MirrorProblem& tileProblem, LogSource& source,
                               const NoteVerifier& log, const TreeFrontier& copied,
                               const Checkpoint& theirs);
