/*
 * Rebuilds the log's Merkle tree from the stored receipts and compares the database with it on the
 * way. The checkpoints are loaded first and the newest one's signature is checked; then the
 * entries are walked in order, each one compared with its receipt, appended to the tree, and
 * followed by the nodes it completes and the checkpoint of the size reached. The tree's size
 * serves throughout as the number the next entry must have. Totals are compared only at the end,
 * when missing and surplus rows can be told. The first difference stops everything and becomes the
 * error text.
 */
#include "store/stored_log_check.h"

#include <vector>

#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/receipt.h"
#include "store/read_snapshot.h"

namespace {

std::string entryName(std::uint64_t index) { return "wpis " + std::to_string(index); }

// Good for one run: the tree, the checkpoint cursor and the node count grow during run() and are
// not reset. The store, the verifier and the index are held by reference or pointer and must
// outlive it.
class StoredLogCheck {
 public:
  StoredLogCheck(Store& store, const NoteVerifier& log, ChecksumIndex* checksums)
      : store_(store), log_(log), checksums_(checksums) {}

  std::expected<StoredLogSize, std::string> run() {
    auto checkpoints = store_.allCheckpoints();
    if (!checkpoints) return std::unexpected(checkpoints.error());
    checkpoints_ = std::move(*checkpoints);
    auto newest = newestSize();
    if (!newest) return std::unexpected(newest.error());
    // Settles checkpoints of size 0 against the empty tree. Left until after the first entry, such
    // a checkpoint would be smaller than the tree and be refused as one that was passed.
    if (auto checked = checkCheckpointsHere(); !checked) return std::unexpected(checked.error());
    std::expected<void, std::string> checked;
    // Returning false ends the walk at the first bad entry. Its reason is in `checked`, while
    // `walked` carries failures of the walk itself, so both are looked at afterwards.
    auto walked = store_.forEachEntry([&](const StoredEntry& entry) {
      checked = checkEntry(entry);
      return checked.has_value();
    });
    if (!walked) return std::unexpected(walked.error());
    if (!checked) return std::unexpected(checked.error());
    if (auto ended = checkEnd(*newest); !ended) return std::unexpected(ended.error());
    return StoredLogSize{tree_.size(), checkpoints_.size()};
  }

 private:
  // The newest checkpoint (the last signed) must verify, and be the largest.
  std::expected<std::uint64_t, std::string> newestSize() {
    // Without a checkpoint the signed size is 0, so an empty store passes and any entry is refused
    // by checkEnd as lying beyond it.
    if (checkpoints_.empty()) return 0;
    const StoredCheckpoint& newest = checkpoints_.back();
    const auto text = openLogNote(newest.note, log_);
    if (!text)
      return std::unexpected("ostatni punkt kontrolny (" + std::to_string(newest.size) +
                             "): " + text.error());
    // The walk has to end at the newest size, so a larger checkpoint would never be reached and
    // compared; it is refused here instead.
    for (const StoredCheckpoint& stored : checkpoints_)
      if (stored.size > newest.size)
        return std::unexpected("punkt kontrolny " + std::to_string(stored.size) +
                               " jest większy od ostatniego podpisanego (" +
                               std::to_string(newest.size) + ")");
    return newest.size;
  }

  std::expected<void, std::string> checkEntry(const StoredEntry& entry) {
    const std::uint64_t index = tree_.size();
    const std::string at = entryName(index);
    // A gap shows at the first number missing: with entry 5 renumbered to 50, the tree has size 5
    // when entry 6 arrives, and entry 5 is reported as absent.
    if (entry.index != index)
      return std::unexpected(at + ": brak wpisu (następny ma numer " + std::to_string(entry.index) +
                             ")");
    const std::string_view text = noteText(entry.receipt);
    const auto registration = parseReceiptText(text, log_.name);
    if (!registration) return std::unexpected(at + ": nieprawidłowa treść potwierdzenia");
    if (registration->index != index)
      return std::unexpected(at + ": potwierdzenie podaje nr " +
                             std::to_string(registration->index));
    if (registration->sha256 != entry.sha256)
      return std::unexpected(at + ": zapisana suma kontrolna " + entry.sha256 +
                             " różni się od potwierdzenia (" + registration->sha256 + ")");
    if (registration->received.time_since_epoch().count() != entry.received)
      return std::unexpected(at + ": zapisany czas różni się od potwierdzenia");
    // Runs after the column was matched with the receipt, so the index takes only checksums that
    // the receipt text states too. Without an index, repeated checksums are not looked for.
    if (checksums_)
      if (const auto earlier = checksums_->addNext(entry))
        return std::unexpected(at + ": suma kontrolna " + entry.sha256 + " jest już we wpisie " +
                               std::to_string(*earlier));
    // The leaf must be appended before the checkpoints are compared, since a checkpoint of size n
    // covers entries 0 to n - 1.
    for (const StoredNode& made : tree_.append(leafHash(text)))
      if (auto same = checkNode(made); !same) return same;
    return checkCheckpointsHere();
  }

  std::expected<void, std::string> checkNode(const StoredNode& made) {
    // Counted for the comparison with the table's row count in checkEnd.
    ++nodes_;
    const auto stored = store_.node(made.level, made.index);
    if (stored && *stored == made.hash) return {};
    // A node at a level covers 2^level entries: node 2/1 starts at 1 << 2 = 4 and ends at (2 << 2)
    // - 1 = 7.
    const std::string what =
        made.level == 0
            ? entryName(made.index) + ": treść potwierdzenia nie daje liścia" +
                  " zapisanego w drzewie (węzeł 0/" + std::to_string(made.index) + ")"
            : "węzeł drzewa " + std::to_string(made.level) + "/" + std::to_string(made.index) +
                  " (wpisy od " + std::to_string(made.index << made.level) + " do " +
                  std::to_string(((made.index + 1) << made.level) - 1) + ")";
    return std::unexpected(what + (stored ? " ma inną wartość" : ": " + stored.error()));
  }

  // Every stored checkpoint of the size the tree has reached must have its
  // root; one of a size the tree passed by holds entries that are not there.
  std::expected<void, std::string> checkCheckpointsHere() {
    const std::uint64_t size = tree_.size();
    // The cursor only moves forward, so sizes must not fall in signing order. With 8 signed before
    // 4, the 4 waits behind the 8 until the tree has size 8, and is then refused as passed.
    while (nextCheckpoint_ < checkpoints_.size() && checkpoints_[nextCheckpoint_].size <= size) {
      const StoredCheckpoint& stored = checkpoints_[nextCheckpoint_++];
      const std::string at = "punkt kontrolny " + std::to_string(stored.size);
      if (stored.size < size) return std::unexpected(at + ": nie odpowiada żadnemu rozmiarowi");
      const auto checkpoint = parseCheckpoint(noteText(stored.note));
      if (!checkpoint) return std::unexpected(at + ": " + checkpoint.error());
      // The row's size column chose the moment of this comparison, so the note's own text has to
      // name the same size, and this log.
      if (checkpoint->origin != log_.name || checkpoint->size != size)
        return std::unexpected(at + ": inny dziennik albo rozmiar w treści");
      if (checkpoint->root != tree_.root()) return std::unexpected(rootDiffers(stored.size));
      // Moves only after a root matched, so rootDiffers can limit its signature checks to the
      // entries added since.
      signedSize_ = size;
    }
    return {};
  }

  // The entries since the last checkpoint that matched make another root:
  // a receipt among them whose signature fails is the one edited; if every
  // one verifies, the checkpoint's row is.
  std::string rootDiffers(std::uint64_t size) {
    // With 4 the last size that matched and 8 failing, this reads four entries, 4 to 7.
    const auto entries = store_.entryRange(signedSize_, size - signedSize_);
    if (!entries) return entries.error();
    for (const StoredEntry& entry : *entries)
      if (const auto opened = openLogNote(entry.receipt, log_); !opened)
        return entryName(entry.index) + ": zmieniono potwierdzenie (" + opened.error() +
               "); korzeń drzewa nie zgadza się z podpisanym punktem kontrolnym " +
               std::to_string(size);
    return "punkt kontrolny " + std::to_string(size) + ": korzeń drzewa nie zgadza się z wpisami" +
           " od " + std::to_string(signedSize_) + " do " + std::to_string(size - 1);
  }

  std::expected<void, std::string> checkEnd(std::uint64_t newest) {
    // The walk ended early, so the tree's size is the first missing number: with entry 9 of ten
    // deleted, 9 is below 10 and entry 9 is named.
    if (tree_.size() < newest)
      return std::unexpected(entryName(tree_.size()) + ": brak wpisu (ostatni punkt kontrolny ma " +
                             std::to_string(newest) + ")");
    if (tree_.size() > newest)
      return std::unexpected(entryName(newest) + ": poza ostatnim podpisanym punktem kontrolnym (" +
                             std::to_string(newest) + ")");
    const auto stored = store_.nodeCount();
    if (!stored) return std::unexpected(stored.error());
    // Each rebuilt node was already found in the table with its hash, so a different count means
    // rows that no entry accounts for.
    if (*stored != nodes_)
      return std::unexpected("w bazie jest " + std::to_string(*stored) + " węzłów drzewa zamiast " +
                             std::to_string(nodes_));
    return {};
  }

  Store& store_;
  const NoteVerifier& log_;
  ChecksumIndex* checksums_;
  std::vector<StoredCheckpoint> checkpoints_;  // in signing order
  // Index of the first checkpoint not yet compared with the tree.
  std::size_t nextCheckpoint_ = 0;
  std::uint64_t signedSize_ = 0;  // of the last checkpoint whose root matched
  TreeFrontier tree_;
  std::uint64_t nodes_ = 0;
};

}  // namespace

std::expected<StoredLogSize, std::string> checkStoredLog(Store& store, const NoteVerifier& log,
                                                         ChecksumIndex* checksums) {
  // Lives until the check has returned, so a batch committed meanwhile cannot show its entries to
  // the walk after the checkpoint list was read without it.
  ReadSnapshot snapshot(store);
  if (auto begun = snapshot.begin(); !begun) return std::unexpected(begun.error());
  return StoredLogCheck(store, log, checksums).run();
}
