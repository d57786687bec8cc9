#include "mirror/checkpoints.h"

#include <string_view>
#include <utility>

namespace {

// The note with the log's signature line alone, its other lines (the
// witnesses') dropped; nothing if the log did not sign it.
std::optional<std::string> logSignatureOnly(std::string_view note, const NoteVerifier& log) {
  const auto parsed = parseSignedNote(note);
  if (!parsed) return std::nullopt;
  for (const NoteSignature& signature : parsed->signatures)
    if (signature.name == log.name && signature.keyID == log.keyID) {
      std::string kept = parsed->text + "\n" +
                         formatSignatureLine(signature.name, signature.keyID, signature.signature);
      if (openLogNote(kept, log)) return kept;
    }
  return std::nullopt;
}

}  // namespace

std::expected<OpenedCheckpoint, MirrorProblem> openCheckpointNote(const std::string& note,
                                                                  const NoteVerifier& log,
                                                                  bool served) {
  const auto text = served ? openNote(note, log) : openLogNote(note, log);
  const auto parsed = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!parsed) return std::unexpected(unavailable("punkt kontrolny dziennika: " + parsed.error()));
  if (parsed->origin != log.name)
    return std::unexpected(unavailable("punkt kontrolny innego dziennika: " + parsed->origin));
  auto logSigned = served ? logSignatureOnly(note, log) : note;
  if (!logSigned) return std::unexpected(unavailable("punkt kontrolny dziennika: " + *text));
  return OpenedCheckpoint{std::move(*logSigned), *parsed};
}

std::expected<std::optional<OpenedCheckpoint>, MirrorProblem> readCopyCheckpoint(
    Store& store, const NoteVerifier& log) {
  const auto stored = store.latestCheckpoint();
  if (!stored) return std::unexpected(local(stored.error()));
  if (!*stored) return std::nullopt;
  const auto text = openNote((*stored)->note, log);
  const auto parsed = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!parsed) return std::unexpected(local("punkt kontrolny kopii: " + parsed.error()));
  return OpenedCheckpoint{(*stored)->note, *parsed};
}

std::expected<TreeFrontier, MirrorProblem> loadCopyTree(Store& store, const Checkpoint& own) {
  auto frontier = TreeFrontier::load(store, own.size);
  if (!frontier) return std::unexpected(local(frontier.error()));
  if (frontier->root() != own.root)
    return std::unexpected(local("drzewo kopii nie zgadza się z jej punktem kontrolnym"));
  return std::move(*frontier);
}

std::expected<void, MirrorProblem> checkCosigned(const std::string& note,
                                                 const CheckpointSigners& settings) {
  if (settings.witnesses.empty()) return {};
  if (auto cosigned = openCosignedCheckpoint(note, settings); !cosigned)
    return std::unexpected(unavailable("punkt kontrolny dziennika: " + cosigned.error()));
  return {};
}

MirrorProblem olderThanCopy(Store& store, std::uint64_t copySize, const Checkpoint& theirs) {
  const std::uint64_t to = theirs.size;
  const std::uint64_t from = copySize;
  const auto root = treeRoot(store, to);
  if (!root) return local(root.error());
  const std::string sizes = std::to_string(to) + " (kopia ma " + std::to_string(from) + ")";
  if (*root == theirs.root)
    return unavailable("dziennik podaje starszy punkt kontrolny, o rozmiarze " + sizes +
                       "; kopia czeka na nowszy");
  std::string detail = "korzeń drzewa kopii o rozmiarze " + std::to_string(to) + ": " +
                       hashText(*root) + "\ndowód spójności " + std::to_string(to) + " -> " +
                       std::to_string(from) + " (z kopii):\n";
  if (const auto proof = consistencyProof(store, to, from))
    for (const MerkleHash& hash : *proof) detail += hashText(hash) + "\n";
  return lying("dziennik podpisał drzewo o rozmiarze " + sizes +
                   ", które nie jest początkiem drzewa kopii (rozwidlenie)",
               std::move(detail));
}

std::expected<void, MirrorProblem> checkPrefix(RemoteTiles& tiles, std::uint64_t size,
                                               const MerkleHash& root, const std::string& olderNote,
                                               const Checkpoint& theirs) {
  const std::uint64_t to = theirs.size;
  if (size == 0) return {};
  const auto proof = consistencyProof(tiles, size, to);
  if (!proof) return std::unexpected(tiles.problem());
  if (verifyConsistency(size, to, root, theirs.root, *proof)) return {};
  std::string detail = olderNote.empty() ? "" : olderNote + "\n";
  detail += "dowód spójności " + std::to_string(size) + " -> " + std::to_string(to) +
            " (z kafelków dziennika):\n";
  for (const MerkleHash& hash : *proof) detail += hashText(hash) + "\n";
  const std::string older = olderNote.empty() ? "kopią" : "swoim punktem kontrolnym";
  return std::unexpected(lying("punkt kontrolny dziennika nie jest spójny z " + older +
                                   " (rozmiary " + std::to_string(size) + " i " +
                                   std::to_string(to) + ")",
                               std::move(detail)));
}
