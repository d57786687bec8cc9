#include "serve/tiles.h"

#include "log/cosigned_page.h"
#include "log/note.h"
#include "store/store.h"

namespace {

std::string tileName(const TileRequest& tile) { return tileUrlPath(tile).substr(1); }

std::expected<std::string, std::string> hashTileBody(Store& store, const TileRequest& tile) {
  const auto hashes = store.nodeRange(tileHeight * tile.level, tile.index * tileWidth, tile.width);
  if (!hashes) return std::unexpected(hashes.error());
  if (hashes->size() != tile.width)
    return std::unexpected("baza danych: brak węzłów drzewa kafelka " + tileName(tile));
  std::string body;
  body.reserve(tile.width * sizeof(MerkleHash));
  for (const MerkleHash& hash : *hashes)
    body.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  return body;
}

std::expected<std::string, std::string> bundleBody(Store& store, const TileRequest& tile) {
  const std::uint64_t first = tile.index * tileWidth;
  const auto entries = store.entryRange(first, tile.width);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() != tile.width)
    return std::unexpected("baza danych: brak wpisów paczki " + tileName(tile));
  std::string body;
  const bool receipts = tile.kind == TileRequest::Kind::receipts;
  for (const StoredEntry& entry : *entries) {
    const std::string_view item =
        receipts ? std::string_view(entry.receipt) : noteText(entry.receipt);
    if (item.size() > maxBundleItemBytes)
      return std::unexpected("baza danych: wpis " + std::to_string(entry.index) +
                             " jest za długi do paczki");
    appendBundleItem(body, item);
  }
  if (!receipts) return body;
  // The signed checkpoints of the sizes this bundle reaches (and of the
  // empty log, in the first bundle): all committed with these entries.
  const auto checkpoints = store.checkpointRange(first == 0 ? 0 : first + 1, first + tile.width);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  for (const StoredCheckpoint& checkpoint : *checkpoints) {
    if (checkpoint.note.size() > maxBundleItemBytes)
      return std::unexpected("baza danych: punkt kontrolny " + std::to_string(checkpoint.size) +
                             " jest za długi do paczki");
    appendBundleItem(body, checkpoint.note);
  }
  return body;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> readTile(Store& store,
                                                                const TileRequest& tile,
                                                                std::uint64_t treeSize) {
  if (!tileExists(tile, treeSize)) return std::nullopt;
  auto body =
      tile.kind == TileRequest::Kind::hashes ? hashTileBody(store, tile) : bundleBody(store, tile);
  if (!body) return std::unexpected(body.error());
  return std::move(*body);
}

std::expected<std::string, std::string> readCosignedPage(Store& store, std::uint64_t from) {
  const auto kept = store.cosignedRange(from, cosignedPageNotes);
  if (!kept) return std::unexpected(kept.error());
  std::vector<std::string> notes;
  for (const StoredCheckpoint& checkpoint : *kept) {
    if (checkpoint.note.size() > maxBundleItemBytes)
      return std::unexpected("baza danych: kontrasygnowany punkt kontrolny " +
                             std::to_string(checkpoint.size) + " jest za długi");
    notes.push_back(checkpoint.note);
  }
  return formatCosignedPage(notes);
}
