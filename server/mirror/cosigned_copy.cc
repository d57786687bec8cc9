#include "mirror/cosigned_copy.h"

#include <limits>
#include <vector>

#include "log/checkpoint.h"
#include "log/cosigned_page.h"
#include "log/merkle.h"
#include "log/note.h"

namespace {

// Two roots of one size, both signed by the log: the cosigned note, the
// copy's own checkpoint of that size if it has one, and the copy's root there
// with its consistency proof to the copy's newest checkpoint, which the log
// signed too.
MirrorProblem secondTree(Store& copy, std::uint64_t copySize, const std::string& note,
                         const Checkpoint& theirs, const MerkleHash& ours) {
  const std::string size = std::to_string(theirs.size);
  std::string detail = "kontrasygnowany punkt kontrolny dziennika:\n" + note + "\n";
  if (const auto same = copy.checkpointRange(theirs.size, theirs.size); same && !same->empty())
    detail += "punkt kontrolny kopii o rozmiarze " + size + ":\n" + same->front().note + "\n";
  detail += "korzeń drzewa kopii o rozmiarze " + size + ": " + hashText(ours) +
            "\ndowód spójności " + size + " -> " + std::to_string(copySize) + " (z kopii):\n";
  if (const auto proof = consistencyProof(copy, theirs.size, copySize))
    for (const MerkleHash& hash : *proof) detail += hashText(hash) + "\n";
  MirrorProblem problem =
      lying("dziennik podpisał kontrasygnowany punkt kontrolny o rozmiarze " + size +
                " z innym korzeniem niż drzewo kopii tego rozmiaru (rozwidlenie)",
            std::move(detail));
  if (const auto newest = copy.latestCheckpoint(); newest && *newest)
    problem.ownCheckpoint = (*newest)->note;
  return problem;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, MirrorProblem> checkCosignedNote(
    Store& copy, std::uint64_t copySize, const std::string& note,
    const CheckpointSigners& settings) {
  const auto text = openNote(note, settings.log);
  const auto parsed = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!parsed)
    return std::unexpected(unavailable("kontrasygnowany punkt kontrolny: " + parsed.error()));
  if (parsed->origin != settings.log.name)
    return std::unexpected(
        unavailable("kontrasygnowany punkt kontrolny innego dziennika: " + parsed->origin));
  if (parsed->size > copySize) return std::nullopt;
  const auto root = treeRoot(copy, parsed->size);
  if (!root) return std::unexpected(local(root.error()));
  if (*root != parsed->root)
    return std::unexpected(secondTree(copy, copySize, note, *parsed, *root));
  if (!settings.witnesses.empty())
    if (const auto cosigned = openCosignedCheckpoint(note, settings); !cosigned)
      return std::unexpected(unavailable("kontrasygnowany punkt kontrolny " +
                                         std::to_string(parsed->size) + ": " + cosigned.error()));
  return parsed->size;
}

namespace {

// Where the sweep through the log's older pages goes on at the next step.
constexpr std::string_view sweepSetting = "cosigned_sweep";

struct Copied {
  std::uint64_t next = 0;   // the size the next page starts from
  bool ended = false;       // the log keeps nothing more up to the copy's size
  std::size_t dropped = 0;  // witnesses' lines the copy did not keep
  std::size_t pages = 0;
};

MirrorProblem stoppedMidStep() {
  return MirrorProblem{MirrorProblem::Kind::stopped, "zatrzymano w połowie kroku", {}, {}, {}};
}

// The log's page from `from`: keeps in order each note that checks out, up
// to the copy's size; the first that does not ends the step.
std::expected<Copied, MirrorProblem> copyPage(Store& copy, LogSource& source,
                                              const CheckpointSigners& settings,
                                              std::uint64_t copySize, std::uint64_t from) {
  const std::string path = cosignedPagePath(from);
  const auto page = source.get(path);
  if (!page) return std::unexpected(unavailable(page.error().message));
  const auto notes = splitCosignedPage(*page);
  if (!notes) return std::unexpected(unavailable(path + ": " + notes.error()));
  Copied copied{from, notes->size() < cosignedPageNotes, 0, 1};
  std::vector<StoredCheckpoint> accepted;
  std::optional<MirrorProblem> failed;
  for (const std::string& note : *notes) {
    const auto size = checkCosignedNote(copy, copySize, note, settings);
    if (!size) {
      failed = size.error();
      break;
    }
    if (!*size) {
      copied.ended = true;
      break;
    }
    if (**size < copied.next) {
      failed = unavailable(path + ": punkty kontrolne nie są uporządkowane według rozmiaru");
      break;
    }
    accepted.push_back({**size, note, 0});
    copied.next = **size + 1;
  }
  if (!accepted.empty()) {
    const auto kept = copy.keepCosigned(accepted, settings);
    if (!kept) return std::unexpected(local(kept.error()));
    copied.dropped = *kept;
  }
  if (failed) return std::unexpected(std::move(*failed));
  return copied;
}

// Pages from `from` on, while they start below `below`, at most `maxPages`
// of them (0: no limit), until the log keeps nothing more up to the copy's
// size.
std::expected<Copied, MirrorProblem> copyPages(Store& copy, LogSource& source,
                                               const CheckpointSigners& settings,
                                               std::uint64_t copySize, std::uint64_t from,
                                               std::uint64_t below, std::size_t maxPages,
                                               const std::function<bool()>& stopping) {
  Copied all{from, false, 0, 0};
  while (!all.ended && all.next <= copySize && all.next < below &&
         (maxPages == 0 || all.pages < maxPages)) {
    if (stopping && stopping()) return std::unexpected(stoppedMidStep());
    const auto page = copyPage(copy, source, settings, copySize, all.next);
    if (!page) return std::unexpected(page.error());
    all = {page->next, page->ended, all.dropped + page->dropped, all.pages + 1};
  }
  if (all.next > copySize) all.ended = true;
  return all;
}

std::expected<std::uint64_t, MirrorProblem> sweepCursor(Store& copy) {
  const auto saved = copy.setting(sweepSetting);
  if (!saved) return std::unexpected(local(saved.error()));
  const auto cursor = *saved ? parseDecimal(**saved) : std::nullopt;
  return cursor.value_or(0);
}

}  // namespace

std::expected<std::size_t, MirrorProblem> copyCosigned(Store& copy, LogSource& source,
                                                       const CheckpointSigners& settings,
                                                       std::uint64_t copySize,
                                                       const std::function<bool()>& stopping) {
  // The newest notes kept are fetched again: a witness's late line may
  // have joined them in the log since (see lateCosignedSizes).
  const auto newest = copy.newestCosignedSizes(lateCosignedSizes);
  if (!newest) return std::unexpected(local(newest.error()));
  const std::uint64_t newestFrom = newest->empty() ? 0 : newest->back();
  const auto fresh = copyPages(copy, source, settings, copySize, newestFrom,
                               std::numeric_limits<std::uint64_t>::max(), 0, stopping);
  if (!fresh) return std::unexpected(fresh.error());
  // Then the sweep: a few older pages a step, from where the last step's
  // left off, back to the first page once it reaches the newest ones. A
  // note the log kept that a step missed (a page cut short on the way, a
  // line withheld) reaches the copy within one round of the sweep.
  const auto cursor = sweepCursor(copy);
  if (!cursor) return std::unexpected(cursor.error());
  const auto swept =
      copyPages(copy, source, settings, copySize, *cursor, newestFrom, sweepPagesPerStep, stopping);
  if (!swept) return std::unexpected(swept.error());
  const bool round = swept->ended || swept->next >= newestFrom;
  if (auto saved = copy.saveSetting(sweepSetting, std::to_string(round ? 0 : swept->next)); !saved)
    return std::unexpected(local(saved.error()));
  return fresh->dropped + swept->dropped;
}
