#include "mirror/cosigned_copy.h"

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

std::expected<void, MirrorProblem> copyCosigned(Store& copy, LogSource& source,
                                                const CheckpointSigners& settings,
                                                std::uint64_t copySize,
                                                const std::function<bool()>& stopping) {
  // The newest notes kept are fetched again: a witness's late line may
  // have joined them in the log since (see lateCosignedSizes).
  const auto newest = copy.newestCosignedSizes(lateCosignedSizes);
  if (!newest) return std::unexpected(local(newest.error()));
  std::uint64_t next = newest->empty() ? 0 : newest->back();
  while (next <= copySize) {
    if (stopping && stopping())
      return std::unexpected(
          MirrorProblem{MirrorProblem::Kind::stopped, "zatrzymano w połowie kroku", {}, {}, {}});
    const std::string path = cosignedPagePath(next);
    const auto page = source.get(path);
    if (!page) return std::unexpected(unavailable(page.error().message));
    const auto notes = splitCosignedPage(*page);
    if (!notes) return std::unexpected(unavailable(path + ": " + notes.error()));
    std::vector<StoredCheckpoint> accepted;
    std::optional<MirrorProblem> failed;
    bool beyondCopy = false;
    for (const std::string& note : *notes) {
      const auto size = checkCosignedNote(copy, copySize, note, settings);
      if (!size) {
        failed = size.error();
        break;
      }
      if (!*size) {
        beyondCopy = true;
        break;
      }
      if (**size < next) {
        failed = unavailable(path + ": punkty kontrolne nie są uporządkowane według rozmiaru");
        break;
      }
      accepted.push_back({**size, note, 0});
      next = **size + 1;
    }
    if (!accepted.empty())
      if (auto kept = copy.keepCosigned(accepted); !kept)
        return std::unexpected(local(kept.error()));
    if (failed) return std::unexpected(std::move(*failed));
    if (beyondCopy || notes->size() < cosignedPageNotes) return {};
  }
  return {};
}
