#pragma once

// The log's tiled read API (C2SP tlog-tiles, tile height 8): hash tiles at
// tile/<L>/<N>[.p/<W>], entry bundles at tile/entries/<N>[.p/<W>], and our
// own receipt bundles at receipts/<N>[.p/<W>], which carry what the entry
// bundles cannot: every entry's signed receipt and the signed checkpoints of
// the sizes the bundle spans, so that a mirror keeps a log that `audit` passes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/merkle.h"

inline constexpr unsigned tileWidth = 256;
inline constexpr int tileHeight = 8;
inline constexpr int maxTileLevel = 63;

struct TileRequest {
  enum class Kind { hashes, entries, receipts };
  Kind kind = Kind::hashes;
  int level = 0;  // hash tiles only; bundles are at level 0
  std::uint64_t index = 0;
  unsigned width = tileWidth;  // below 256: a partial tile
  bool full() const { return width == tileWidth; }
  bool operator==(const TileRequest&) const = default;
};

// "<N>" as zero-padded three-digit groups, all but the last led by 'x':
// 1234067 -> "x001/x234/067".
std::string tileIndexPath(std::uint64_t index);

// The URL path of a tile, from its leading '/'.
std::string tileUrlPath(const TileRequest& tile);

// The tile a URL path names (from its leading '/', without the query), when
// it is under /tile/ or /receipts/. Only the canonical spelling is a tile:
// no extra leading zeros, no empty or oversized groups, widths 1..255.
enum class TilePathProblem { notATilePath, malformed };
std::expected<TileRequest, TilePathProblem> parseTileUrlPath(std::string_view path);

// How many hashes of a tile's level exist in a tree of `treeSize` leaves at
// tile/<level>/: floor(treeSize / 256^level).
std::uint64_t tileLevelHashes(int level, std::uint64_t treeSize);

// Whether the tile is all there in a tree of `treeSize` leaves.
bool tileExists(const TileRequest& tile, std::uint64_t treeSize);


// A bundle's items carry big-endian 16-bit lengths.
inline constexpr std::size_t maxBundleItemBytes = 0xFFFF;
// The most items a bundle can hold: 256 entries, and in a receipt bundle at
// most one signed checkpoint per size it reaches plus the empty log's.
inline constexpr std::size_t maxBundleItems = 2 * std::size_t{tileWidth} + 1;

// Appends one item with its length; the caller keeps items within
// maxBundleItemBytes.
void appendBundleItem(std::string& bundle, std::string_view item);

// A bundle's length-prefixed items, in order. A bundle cut short, or with
// more than `maxItems` items, is refused.
std::expected<std::vector<std::string>, std::string> splitBundle(
    std::string_view bundle, std::size_t maxItems = maxBundleItems);

// The hashes of a hash tile's body; a body that is not whole hashes, or more
// than a tile's 256, is refused.
std::expected<std::vector<MerkleHash>, std::string> splitHashTile(std::string_view body);
