#pragma once

// A step's last part: the checkpoints the log kept once a quorum of its
// witnesses cosigned them (GET /cosigned/<size>), each kept by the copy only
// once checked against it, so that `verify --witness` and `audit --witness`
// work on the copy as on the log. Of each size the note stays, as in the
// log, and gains the lines of witnesses that cosigned it later.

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
// unavailable. What the copy keeps of a note is by the witness-line rule
// (log/witness_lines.h): without witnesses given, the log's signature alone.
std::expected<std::optional<std::uint64_t>, MirrorProblem> checkCosignedNote(
    Store& copy, std::uint64_t copySize, const std::string& note,
    const CheckpointSigners& settings);

// Pages a step reads of the older notes besides the newest ones: a sweep
// over all the log's kept notes takes (notes / 256 / this) steps.
inline constexpr std::size_t sweepPagesPerStep = 4;

// Fetches the log's cosigned checkpoints from the lateCosignedSizes-th
// largest the copy keeps on, page by page, then up to sweepPagesPerStep
// older pages from where the last step's sweep left off (kept in the copy),
// and keeps in order each that checks out, up to the copy's size `copySize`
// (one it keeps already takes the lines it lacks and an earlier line of a
// witness); the first that does not ends the step with its problem. Says
// how many witnesses' lines it dropped. `stopping` is asked between pages.
std::expected<std::size_t, MirrorProblem> copyCosigned(Store& copy, LogSource& source,
                                                       const CheckpointSigners& settings,
                                                       std::uint64_t copySize,
                                                       const std::function<bool()>& stopping);
