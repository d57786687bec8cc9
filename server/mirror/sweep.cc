/*
 * Reads a few receipt bundles again per step and compares them with the copy. sweepCopy() takes
 * the saved cursor, works out the step's share, runs sweepBundle() for each bundle and saves where
 * to go on. sweepBundle() hands differing receipts and checkpoints to the compare functions, which
 * sort each difference into a fault of the copy, an unavailable log or a lying one.
 */
#include "mirror/sweep.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "log/checkpoint.h"
#include "log/tile_format.h"
#include "mirror/receipt_bundles.h"

namespace {

// Rounds up, so a partly filled last bundle counts: 256 entries make 1 bundle, 257 make 2.
std::uint64_t bundlesOf(std::uint64_t entries) { return (entries + tileWidth - 1) / tileWidth; }

std::expected<std::uint64_t, MirrorProblem> savedCursor(Store& copy) {
  const auto saved = copy.setting(sweepSetting);
  if (!saved) return std::unexpected(local(saved.error()));
  std::uint64_t next = 0;
  // from_chars leaves next alone when it finds no number, so such a setting starts the sweep at 0,
  // as an absent one does.
  if (*saved) std::from_chars((*saved)->data(), (*saved)->data() + (*saved)->size(), next);
  return next;
}

std::expected<void, MirrorProblem> saveCursor(Store& copy, std::uint64_t next) {
  if (auto saved = copy.saveSetting(sweepSetting, std::to_string(next)); !saved)
    return std::unexpected(local(saved.error()));
  return {};
}

// The receipt the log serves now for entry `index` where the copy holds
// `kept`: only two different receipts the log signed for one entry accuse it.
std::expected<void, MirrorProblem> compareReceipt(std::uint64_t index, const std::string& kept,
                                                  const std::string& served,
                                                  const NoteVerifier& log) {
  if (kept == served) return {};
  const std::string at = "wpis " + std::to_string(index);
  // The served receipt is opened before the kept one, so a bad answer from the source is reported
  // as that and not as damage to the copy.
  const auto opened = openReceipt(index, openLogNote(served, log), log.name);
  if (!opened) return std::unexpected(opened.error());
  const auto own = openLogNote(kept, log);
  if (!own)
    return std::unexpected(
        local(at + ": potwierdzenie w kopii nie jest podpisem dziennika (" + own.error() + ")"));
  // The same text under different signature lines is no contradiction.
  if (*own == opened->text) return {};
  return std::unexpected(lying(
      at + ": dziennik podaje teraz inne podpisane potwierdzenie niż to, które kopia ma od niego",
      "=== Potwierdzenie w kopii ===\n" + kept + "\n=== Potwierdzenie podane teraz ===\n" +
          served));
}

// A bundled checkpoint of a size the copy holds: another root under the
// log's key is a second tree of that size.
std::expected<void, MirrorProblem> compareCheckpoint(const StoredCheckpoint& kept,
                                                     const std::string& served,
                                                     const NoteVerifier& log) {
  // Only the texts are compared, so a note that merely gained or lost cosignature lines passes
  // without its signatures being opened.
  if (noteText(kept.note) == noteText(served)) return {};
  const std::string at = "punkt kontrolny " + std::to_string(kept.size);
  const auto theirs = openLogNote(served, log);
  const auto their = theirs ? parseCheckpoint(*theirs) : std::unexpected(theirs.error());
  if (!their) return std::unexpected(unavailable(at + " w paczce: " + their.error()));
  const auto ours = openNote(kept.note, log);
  const auto own = ours ? parseCheckpoint(*ours) : std::unexpected(ours.error());
  if (!own) return std::unexpected(local(at + " w kopii: " + own.error()));
  if (their->size != kept.size || their->root == own->root) return {};
  return std::unexpected(
      lying(at + ": dziennik podpisał dwa różne drzewa tego rozmiaru",
            "=== W kopii ===\n" + kept.note + "\n=== W paczce podanej teraz ===\n" + served));
}

std::expected<void, MirrorProblem> sweepBundle(Store& copy, LogSource& source,
                                               const NoteVerifier& log, std::uint64_t treeSize,
                                               std::uint64_t bundle) {
  const auto fetched = fetchReceiptBundle(source, treeSize, bundle);
  if (!fetched) return std::unexpected(fetched.error());
  const std::uint64_t first = bundle * tileWidth;
  const auto kept = copy.entryRange(first, fetched->receipts.size());
  if (!kept) return std::unexpected(local(kept.error()));
  if (kept->size() != fetched->receipts.size())
    return std::unexpected(local("kopia nie ma wpisów od " + std::to_string(first) + " do " +
                                 std::to_string(first + fetched->receipts.size() - 1)));
  for (std::size_t i = 0; i < kept->size(); ++i)
    if (auto same = compareReceipt(first + i, (*kept)[i].receipt, fetched->receipts[i], log); !same)
      return same;
  // A bundle goes with the tree sizes that end inside it: bundle 1 with 256 receipts asks for 257
  // to 512, because size 256 belongs to bundle 0. Size 0 goes with the first bundle.
  const auto keptCheckpoints =
      copy.checkpointRange(first == 0 ? 0 : first + 1, first + fetched->receipts.size());
  if (!keptCheckpoints) return std::unexpected(local(keptCheckpoints.error()));
  for (const std::string& served : fetched->checkpoints) {
    // Parsed without checking the signature, only to find the kept checkpoint of that size.
    // compareCheckpoint() verifies it before anything is concluded, and a size the copy does not
    // hold is passed over.
    const auto checkpoint = parseCheckpoint(noteText(served));
    const auto same = std::ranges::find_if(*keptCheckpoints, [&](const StoredCheckpoint& k) {
      return checkpoint && k.size == checkpoint->size;
    });
    if (same != keptCheckpoints->end())
      if (auto compared = compareCheckpoint(*same, served, log); !compared) return compared;
  }
  return {};
}

}  // namespace

std::uint64_t sweepBundlesPerStep(std::uint64_t copyEntries, std::chrono::seconds interval) {
  // At 60 s there are 60 steps in the period, so 7,680 bundles need 128 a step and 3 bundles need
  // 1. The inner max avoids division by zero, and the outer one gives an interval longer than the
  // period a single step.
  const auto steps = static_cast<std::uint64_t>(
      std::max<std::int64_t>(1, sweepPeriod.count() / std::max<std::int64_t>(1, interval.count())));
  return std::clamp<std::uint64_t>((bundlesOf(copyEntries) + steps - 1) / steps, 1,
                                   maxSweepBundles);
}

std::expected<void, MirrorProblem> sweepCopy(Store& copy, LogSource& source,
                                             const NoteVerifier& log, std::uint64_t treeSize,
                                             std::chrono::seconds interval,
                                             const std::function<bool()>& stopping) {
  const std::uint64_t bundles = bundlesOf(treeSize);
  if (bundles == 0) return {};
  auto cursor = savedCursor(copy);
  if (!cursor) return std::unexpected(cursor.error());
  // A cursor beyond the last bundle starts over at 0.
  std::uint64_t next = *cursor < bundles ? *cursor : 0;
  // Capped at the number of bundles so that a step does not read one twice.
  const std::uint64_t count = std::min(bundles, sweepBundlesPerStep(treeSize, interval));
  for (std::uint64_t done = 0; done < count && !(stopping && stopping()); ++done) {
    if (auto swept = sweepBundle(copy, source, log, treeSize, next); !swept) {
      // Read again at the next step; a lie leaves the copy as it is.
      if (swept.error().kind != MirrorProblem::Kind::lying) (void)saveCursor(copy, next);
      return swept;
    }
    next = next + 1 < bundles ? next + 1 : 0;
  }
  // Reached as well when `stopping` ends the loop early, so the bundles already done are not
  // repeated.
  return saveCursor(copy, next);
}
