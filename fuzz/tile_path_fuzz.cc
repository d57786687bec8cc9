// A URL path for serve's tile routes. Whatever parses as a tile must be
// written back as the very same path (so no tile has two names, and nginx's
// cache key is the tile), and lie within what a tile can be. The first bytes
// also make a tile, whose path must parse back to it, and whose existence in
// a tree must match the count of that level's hashes, worked out here in
// 128-bit arithmetic.

#include <cstring>

#include "fuzz.h"
#include "log/tile_format.h"

namespace {

using Kind = TileRequest::Kind;

bool startsWithATileRoute(std::string_view path) {
  return path.starts_with("/tile/") || path.starts_with("/receipts/");
}

void checkParsed(std::string_view path) {
  const auto tile = parseTileUrlPath(path);
  if (!tile) {
    FUZZ_CHECK((tile.error() == TilePathProblem::notATilePath) == !startsWithATileRoute(path));
    return;
  }
  FUZZ_CHECK(tileUrlPath(*tile) == path);
  FUZZ_CHECK(tile->width >= 1 && tile->width <= tileWidth);
  FUZZ_CHECK(tile->level >= 0 && tile->level <= maxTileLevel);
  FUZZ_CHECK(tile->kind == Kind::hashes || tile->level == 0);
}

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  std::memcpy(&value, data, sizeof value);
  data += sizeof value;
  size -= sizeof value;
  return value;
}

// Kind, level, index, width and a tree size from the input's first 19 bytes.
void checkMade(const std::uint8_t* data, std::size_t size) {
  if (size < 19) return;
  const auto kindByte = take<std::uint8_t>(data, size);
  const auto levelByte = take<std::uint8_t>(data, size);
  const auto index = take<std::uint64_t>(data, size);
  const auto widthByte = take<std::uint8_t>(data, size);
  const auto treeSize = take<std::uint64_t>(data, size);
  TileRequest tile{static_cast<Kind>(kindByte % 3), 0, index,
                   widthByte == 0 ? tileWidth : widthByte};
  if (tile.kind == Kind::hashes) tile.level = levelByte % (maxTileLevel + 1);

  const std::string path = tileUrlPath(tile);
  const auto parsed = parseTileUrlPath(path);
  FUZZ_CHECK(parsed && *parsed == tile);

  const unsigned shift = static_cast<unsigned>(tileHeight * tile.level);
  const unsigned __int128 available = shift >= 64 ? 0 : treeSize >> shift;
  const unsigned __int128 end = static_cast<unsigned __int128>(index) * tileWidth + tile.width;
  FUZZ_CHECK(tileExists(tile, treeSize) == (end <= available));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkParsed(asText(data, size));
  checkMade(data, size);
  return 0;
}
