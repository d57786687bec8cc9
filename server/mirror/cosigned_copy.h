#pragma once

// A step's last part: the checkpoints the log kept once a quorum of its
// witnesses cosigned them (GET /cosigned/<size>), each kept by the copy only
// once checked against it, so that `verify --witness` and `audit --witness`
// work on the copy as on the log. Of each size the first note stays, as in
// the log, and gains the lines of witnesses that cosigned it later.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "log/cosignature.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"
#include "store/store.h"

// Whether the copy, holding the log's tree of `copySize` entries, may keep
// the log's cosigned checkpoint `note`: its size if so; nothing when it is
// beyond the copy (a later step takes it). The log's signature must verify
// and the root must be the copy's at that size: a signed root that is not is
// a second tree of that size signed by the log, a lie. The witnesses' lines
// are no signature of the log's, so with `settings.witnesses` a note
// without a quorum of their valid cosignatures only leaves the log
// unavailable. Without witnesses given, their lines are kept unchecked:
// `verify --witness` and `audit --witness` check them against the keys they
// are given.
std::expected<std::optional<std::uint64_t>, MirrorProblem> checkCosignedNote(
    Store& copy, std::uint64_t copySize, const std::string& note,
    const CheckpointSigners& settings);

// Fetches the log's cosigned checkpoints from the lateCosignedSizes-th
// largest the copy keeps on, page by page, and keeps in order each that
// checks out, up to the copy's size `copySize` (one it keeps already takes
// the lines it lacks); the first that does not ends the step with its problem.
// `stopping` is asked between pages.
std::expected<void, MirrorProblem> copyCosigned(Store& copy, LogSource& source,
                                                const CheckpointSigners& settings,
                                                std::uint64_t copySize,
                                                const std::function<bool()>& stopping);
