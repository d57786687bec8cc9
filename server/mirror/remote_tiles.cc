/*
 * Turns requests for the hash of a complete subtree into reads of tiles fetched from a LogSource.
 * node() serves the StoredNodes interface through nodeOrProblem(), which takes a tile from tile()
 * and folds part of it up to the wanted level. The tree size fixed at construction decides how
 * wide each tile must be.
 */
#include "mirror/remote_tiles.h"

#include <algorithm>
#include <cstddef>

std::expected<MerkleHash, std::string> RemoteTiles::node(int level, std::uint64_t index) {
  auto found = nodeOrProblem(level, index);
  if (!found) {
    // The interface can carry only a string, so the full problem stays here. A later success does
    // not clear it.
    problem_ = found.error();
    return std::unexpected(found.error().message);
  }
  return *found;
}

std::expected<MerkleHash, MirrorProblem> RemoteTiles::nodeOrProblem(int level,
                                                                    std::uint64_t index) {
  const int tileLevel = level / tileHeight;
  const int within = level % tileHeight;
  const std::uint64_t first = index << within;  // in hashes of the tile's level
  // With 8 levels and 256 hashes to a tile, node 9/130 has within 1, first 260 and count 2: offset
  // 4 of tile 1/1.
  const std::uint64_t count = std::uint64_t{1} << within;
  const auto found = tile(tileLevel, first / tileWidth);
  if (!found) return std::unexpected(found.error());
  const std::vector<MerkleHash>* hashes = *found;
  const std::uint64_t offset = first % tileWidth;
  if (offset + count > hashes->size())
    return std::unexpected(
        unavailable("węzeł " + std::to_string(level) + "/" + std::to_string(index) +
                    " nie mieści się w drzewie o rozmiarze " + std::to_string(size_)));
  std::vector<MerkleHash> row(hashes->begin() + static_cast<std::ptrdiff_t>(offset),
                              hashes->begin() + static_cast<std::ptrdiff_t>(offset + count));
  while (row.size() > 1) {
    // Folding in place works because slot i is written from slots 2i and 2i+1, which are never
    // behind it.
    for (std::size_t i = 0; i < row.size() / 2; ++i) row[i] = nodeHash(row[2 * i], row[2 * i + 1]);
    row.resize(row.size() / 2);
  }
  return row.front();
}

std::string RemoteTiles::tilePathFor(int tileLevel, std::uint64_t index) const {
  return tileUrlPath(tileAt(tileLevel, index));
}

void RemoteTiles::forgetLeafTilesBefore(std::uint64_t leaf) {
  tiles_.erase(tiles_.lower_bound({0, 0}), tiles_.lower_bound({0, leaf / tileWidth}));
}

TileRequest RemoteTiles::tileAt(int tileLevel, std::uint64_t index) const {
  const std::uint64_t available = tileLevelHashes(tileLevel, size_);
  // The comparison keeps the unsigned subtraction from wrapping for a tile past the tree's end.
  // With 600 leaves, leaf tile 2 is 88 wide.
  const std::uint64_t rest = available > index * tileWidth ? available - index * tileWidth : 0;
  return {TileRequest::Kind::hashes, tileLevel, index,
          static_cast<unsigned>(std::min<std::uint64_t>(rest, tileWidth))};
}

std::expected<const std::vector<MerkleHash>*, MirrorProblem> RemoteTiles::tile(
    int tileLevel, std::uint64_t index) {
  const auto key = std::pair(tileLevel, index);
  // The pointer stays valid while other tiles are added, until forgetLeafTilesBefore() erases its
  // tile.
  if (const auto cached = tiles_.find(key); cached != tiles_.end()) return &cached->second;
  const TileRequest wanted = tileAt(tileLevel, index);
  if (wanted.width == 0)
    return std::unexpected(unavailable("kafelek " + std::to_string(tileLevel) + "/" +
                                       std::to_string(index) + " leży poza drzewem"));
  const std::string path = tileUrlPath(wanted);
  const auto body = source_.get(path);
  if (!body) return std::unexpected(unavailable(body.error().message));
  auto hashes = splitHashTile(*body);
  if (!hashes || hashes->size() != wanted.width)
    return std::unexpected(unavailable(path + ": kafelek ma " + std::to_string(body->size()) +
                                       " bajtów zamiast " +
                                       std::to_string(wanted.width * sizeof(MerkleHash))));
  // Stored only after the length check, so a failed fetch is tried again.
  return &tiles_.emplace(key, std::move(*hashes)).first->second;
}
