#include "mirror/copy_entries.h"

#include <cstddef>

#include "log/tile_format.h"
#include "mirror/receipt_bundles.h"
#include "mirror/settle_by_receipts.h"

namespace {

// How much of a step is held before it is committed: entries are kept until
// a signed checkpoint that ends a part, and a part is committed once it holds
// this many. The log signs a checkpoint each turn and a turn is bounded by its
// connections, so a part overshoots by at most one turn; a log that signs none
// for `maxUnsignedEntries` is not copied further (the memory would grow with it).
constexpr std::uint64_t partEntries = 16 * tileWidth;
constexpr std::uint64_t maxUnsignedEntries = 256 * tileWidth;

}  // namespace

std::expected<void, MirrorProblem> EntryCopy::run(RemoteTiles& tiles) {
  // Read only when there is something to copy: it is the whole copy's checksums.
  if (auto loaded = committed_.catchUp(store_); !loaded)
    return std::unexpected(local(loaded.error()));
  return copyEntries(tiles);
}

// A part is committed whenever it is large enough and ends at a signed checkpoint.
std::expected<void, MirrorProblem> EntryCopy::copyEntries(RemoteTiles& tiles) {
  const std::uint64_t to = theirs_.checkpoint.size;
  startBatch();
  for (std::uint64_t bundle = frontier_.size() / tileWidth; bundle * tileWidth < to; ++bundle) {
    if (stopping_ && stopping_())
      return std::unexpected(
          MirrorProblem{MirrorProblem::Kind::stopped, "zatrzymano w połowie kroku", {}, {}, {}});
    if (auto copied = copyBundle(tiles, bundle); !copied) return copied;
    tiles.forgetLeafTilesBefore(frontier_.size());
    if (part_.signedEntries >= partEntries)
      if (auto committed = commitSignedPart(tiles); !committed) return committed;
  }
  if (frontier_.root() != theirs_.checkpoint.root)
    return std::unexpected(
        lying("wpisy dziennika dają inny korzeń niż jego punkt kontrolny " + std::to_string(to)));
  // The step ends at the log's checkpoint: the bundled one of that size, or
  // the one it served when it bundled none (then the open batch ends there).
  if (lastTaken_ == to)
    part_.batches.pop_back();  // nothing came after it
  else
    part_.batches.back().checkpoint = {to, theirs_.note, 0};
  if (part_.batches.empty()) return {};
  return commit(part_.batches);
}

// Commits the part's batches up to its last signed checkpoint, once that
// checkpoint's tree is shown to be a prefix of the one this step copies.
std::expected<void, MirrorProblem> EntryCopy::commitSignedPart(RemoteTiles& tiles) {
  std::vector<Batch>& batches = part_.batches;
  const StoredCheckpoint& last = batches[batches.size() - 2].checkpoint;
  if (auto prefix = checkPrefix(tiles, last.size, part_.signedRoot, last.note, theirs_.checkpoint);
      !prefix)
    return std::unexpected(settle(prefix.error()));
  std::vector<Batch> open;
  open.push_back(std::move(batches.back()));
  batches.pop_back();
  if (auto committed = commit(batches); !committed) return committed;
  for (const Batch& batch : batches) committed_.extend(batch.entries);
  // Those committed are committed_'s now; the open batch's stay in seen_.
  for (const Batch& batch : batches)
    for (const StoredEntry& entry : batch.entries) seen_.erase(entry.sha256);
  part_ = Part{std::move(open), 0, part_.unsignedEntries, {}};
  return {};
}

std::expected<void, MirrorProblem> EntryCopy::commit(const std::vector<Batch>& batches) {
  if (auto committed = store_.commitAll(batches); !committed)
    return std::unexpected(local(committed.error()));
  return {};
}

std::expected<void, MirrorProblem> EntryCopy::copyBundle(RemoteTiles& tiles, std::uint64_t bundle) {
  auto fetched = fetchReceiptBundle(source_, theirs_.checkpoint.size, bundle);
  if (!fetched) return std::unexpected(fetched.error());
  std::vector<std::string>& receipts = fetched->receipts;
  const std::vector<std::string>& checkpoints = fetched->checkpoints;
  const std::uint64_t first = bundle * tileWidth;
  // Receipts the copy already has (the start of a bundle it took partly) are skipped.
  const std::uint64_t skip = frontier_.size() - first;
  receipts.erase(receipts.begin(), receipts.begin() + static_cast<std::ptrdiff_t>(skip));
  const auto texts = openReceipts(receipts, settings_.log);
  auto nextCheckpoint = checkpoints.begin();
  if (auto taken = takeCheckpoints(nextCheckpoint, checkpoints.end()); !taken) return taken;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (auto added = addEntry(tiles, receipts[i], texts[i]); !added) return added;
    if (auto taken = takeCheckpoints(nextCheckpoint, checkpoints.end()); !taken) return taken;
  }
  return {};
}

// The bundled checkpoints up to the copy's current size: each must sign the
// tree rebuilt so far, and ends a batch.
std::expected<void, MirrorProblem> EntryCopy::takeCheckpoints(
    std::vector<std::string>::const_iterator& next, std::vector<std::string>::const_iterator end) {
  for (; next != end; ++next) {
    const auto opened = openCheckpointNote(*next, settings_.log, false);
    if (!opened) return std::unexpected(opened.error());
    const std::uint64_t size = opened->checkpoint.size;
    if (size > frontier_.size()) return {};
    if (size < frontier_.size() || (own_ && size <= own_->checkpoint.size)) continue;
    const MerkleHash root = frontier_.root();
    if (opened->checkpoint.root != root)
      return std::unexpected(lying("podpisany punkt kontrolny " + std::to_string(size) +
                                       " nie zgadza się z wpisami dziennika",
                                   *next));
    // The same tree signed again adds nothing, and the copy keeps one
    // checkpoint of a size.
    if (lastTaken_ && *lastTaken_ >= size)
      return std::unexpected(
          unavailable("punkt kontrolny " + std::to_string(size) + " drugi raz w paczce wpisów"));
    part_.batches.back().checkpoint = {size, *next, 0};
    part_.signedEntries += part_.unsignedEntries;
    part_.unsignedEntries = 0;
    part_.signedRoot = root;
    lastTaken_ = size;
    startBatch();
  }
  return {};
}

std::expected<void, MirrorProblem> EntryCopy::addEntry(
    RemoteTiles& tiles, const std::string& receipt,
    const std::expected<std::string, std::string>& text) {
  const std::uint64_t index = frontier_.size();
  const std::string at = "wpis " + std::to_string(index);
  const auto opened = openReceipt(index, text, settings_.log.name);
  if (!opened) return std::unexpected(opened.error());
  const Registration& registration = opened->registration;
  const MerkleHash leaf = leafHash(opened->text);
  const auto tiled = tiles.nodeOrProblem(0, index);
  if (!tiled) return std::unexpected(tiled.error());
  if (*tiled != leaf)
    return std::unexpected(
        settle(lying(at + ": kafelek " + tiles.tilePathFor(0, index / tileWidth) +
                         " podaje inny skrót liścia niż treść podpisanego potwierdzenia",
                     "kafelek: " + hashText(*tiled) + "\npotwierdzenie: " + hashText(leaf) + "\n" +
                         receipt + "\n")));
  if (!isFresh(registration.sha256))
    return std::unexpected(lying(at + ": suma kontrolna drugi raz w dzienniku", receipt));
  if (part_.unsignedEntries >= maxUnsignedEntries)
    return std::unexpected(unavailable(
        "dziennik nie podpisał punktu kontrolnego przez " + std::to_string(maxUnsignedEntries) +
        " wpisów (od " + std::to_string(index - part_.unsignedEntries) +
        "); kopia zatrzymuje się na ostatnim, zamiast trzymać je wszystkie w pamięci"));
  Batch& batch = part_.batches.back();
  for (const StoredNode& node : frontier_.append(leaf)) batch.nodes.push_back(node);
  batch.entries.push_back({.index = index,
                           .sha256 = registration.sha256,
                           .received = registration.received.time_since_epoch().count(),
                           .receipt = receipt});
  ++part_.unsignedEntries;
  return {};
}

bool EntryCopy::isFresh(const std::string& sha256) {
  return seen_.insert(sha256).second && !committed_.find(sha256);
}

MirrorProblem EntryCopy::settle(const MirrorProblem& tileProblem) {
  return settleByReceipts(tileProblem, source_, settings_.log, frontier_, theirs_.checkpoint);
}
