#pragma once

// The slow re-read of what the copy already holds: after each step, the
// next few receipt bundles of the copy's entries are fetched again and
// compared with the copy, so that a log whose database was edited after the
// copy took those entries is caught, within the hour at the default interval.
//
// Only a contradiction between things the log signed accuses it: a receipt
// it serves now for an entry that differs from the one it signed for that
// entry before (kept in the copy), or a checkpoint of a size the copy holds
// over another root. Anything else that differs (a receipt that does not
// verify, one of another entry) could be a proxy's doing: the log is
// unavailable for now, and the same bundles are read again at the next step.
//
// Where the sweep goes on is kept in the copy's settings, so a restart or a
// run of `--once` steps continues it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "log/note.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"
#include "store/store.h"

// The next bundle to read again, in the copy's settings.
inline constexpr std::string_view sweepSetting = "mirror-sweep-next";

// A step reads again its share of the copy's bundles so that the whole
// copy is read within `sweepPeriod` at the step's interval, and at most
// `maxSweepBundles` (32,768 entries): the whole copy within the hour at the
// default 60 s for up to 1,966,080 entries; a larger one takes longer.
inline constexpr std::chrono::seconds sweepPeriod{3600};
inline constexpr std::uint64_t maxSweepBundles = 128;
inline constexpr std::chrono::seconds defaultStepInterval{60};

std::uint64_t sweepBundlesPerStep(std::uint64_t copyEntries, std::chrono::seconds interval);

// Reads the copy's next bundles again from the log, whose tree (and the
// copy's) has `treeSize` entries. `stopping` is asked between bundles.
std::expected<void, MirrorProblem> sweepCopy(Store& copy, LogSource& source,
                                             const NoteVerifier& log, std::uint64_t treeSize,
                                             std::chrono::seconds interval,
                                             const std::function<bool()>& stopping);
