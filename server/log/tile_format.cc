// The tiles' names and bodies: URL paths, length-prefixed bundles and hash
// tiles, apart from the store so that the parsers build (and fuzz) alone.

#include <cstring>

#include "log/tile_format.h"

namespace {

constexpr std::string_view tilePrefix = "/tile/";
constexpr std::string_view entriesPrefix = "/tile/entries/";
constexpr std::string_view receiptsPrefix = "/receipts/";
constexpr std::string_view partialMark = ".p/";
// Seven groups of three give 21 digits, enough for those 20 with padding.
constexpr std::size_t maxIndexGroups = 7;  // 2^64 has 20 decimal digits

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number without extra leading zeros, at most `limit`.
std::optional<unsigned> smallNumber(std::string_view text, unsigned limit) {
  // At most three digits keeps the value under 1000, so the sum below cannot overflow.
  if (!allDigits(text) || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  unsigned value = 0;
  for (const char digit : text) value = value * 10 + static_cast<unsigned>(digit - '0');
  if (value > limit) return std::nullopt;
  return value;
}

// Reads groups of three digits, where an 'x' marks those with more to follow: "x001/x234/067" is
// 1234067. Index 0 is the single group "000".
std::optional<std::uint64_t> parseIndex(std::string_view text) {
  std::uint64_t index = 0;
  std::size_t groups = 0;
  for (;;) {
    const std::size_t slash = text.find('/');
    const bool last = slash == std::string_view::npos;
    std::string_view group = text.substr(0, slash);
    if (!last) {
      if (!group.starts_with('x')) return std::nullopt;
      group.remove_prefix(1);
    }
    if (group.size() != 3 || !allDigits(group) || ++groups > maxIndexGroups) return std::nullopt;
    // "x000/..." would spell the same index a second way.
    if (groups == 1 && !last && group == "000") return std::nullopt;
    const unsigned value =
        static_cast<unsigned>((group[0] - '0') * 100 + (group[1] - '0') * 10 + (group[2] - '0'));
    // Tests index * 1000 + value <= UINT64_MAX without computing it, since the product could wrap
    // round.
    if (index > (UINT64_MAX - value) / 1000) return std::nullopt;
    index = index * 1000 + value;
    if (last) return index;
    text.remove_prefix(slash + 1);
  }
}

std::expected<TileRequest, TilePathProblem> parseIndexAndWidth(std::string_view text,
                                                               TileRequest tile) {
  const std::size_t mark = text.find('.');
  const auto index = parseIndex(text.substr(0, mark));
  if (!index) return std::unexpected(TilePathProblem::malformed);
  tile.index = *index;
  if (mark == std::string_view::npos) return tile;
  const std::string_view suffix = text.substr(mark);
  if (!suffix.starts_with(partialMark)) return std::unexpected(TilePathProblem::malformed);
  // The width runs from 1 to tileWidth - 1. A full tile is written without a suffix, so spelling
  // out its width is refused and each tile keeps one path.
  const auto width = smallNumber(suffix.substr(partialMark.size()), tileWidth - 1);
  if (!width || *width == 0) return std::unexpected(TilePathProblem::malformed);
  tile.width = *width;
  return tile;
}

}  // namespace

std::string tileIndexPath(std::uint64_t index) {
  std::string path;
  std::string digits = std::to_string(index);
  // Pads to a multiple of three: 1234067 has seven digits, gets two zeros and becomes
  // "x001/x234/067". The outer % 3 adds nothing when the length already fits.
  digits.insert(0, (3 - digits.size() % 3) % 3, '0');
  for (std::size_t at = 0; at < digits.size(); at += 3) {
    if (at + 3 < digits.size()) path.push_back('x');
    path.append(digits, at, 3);
    if (at + 3 < digits.size()) path.push_back('/');
  }
  return path;
}

std::string tileUrlPath(const TileRequest& tile) {
  std::string path;
  switch (tile.kind) {
    case TileRequest::Kind::hashes:
      path = std::string(tilePrefix) + std::to_string(tile.level) + "/";
      break;
    case TileRequest::Kind::entries:
      path = std::string(entriesPrefix);
      break;
    case TileRequest::Kind::receipts:
      path = std::string(receiptsPrefix);
      break;
  }
  path += tileIndexPath(tile.index);
  if (!tile.full()) path += std::string(partialMark) + std::to_string(tile.width);
  return path;
}

std::expected<TileRequest, TilePathProblem> parseTileUrlPath(std::string_view path) {
  TileRequest tile;
  // Must be tested before tilePrefix, which this prefix begins with; otherwise "entries" would be
  // read as a level and refused.
  if (path.starts_with(entriesPrefix)) {
    tile.kind = TileRequest::Kind::entries;
    return parseIndexAndWidth(path.substr(entriesPrefix.size()), tile);
  }
  if (path.starts_with(receiptsPrefix)) {
    tile.kind = TileRequest::Kind::receipts;
    return parseIndexAndWidth(path.substr(receiptsPrefix.size()), tile);
  }
  if (!path.starts_with(tilePrefix)) return std::unexpected(TilePathProblem::notATilePath);
  path.remove_prefix(tilePrefix.size());
  const std::size_t slash = path.find('/');
  const auto level = smallNumber(path.substr(0, slash), maxTileLevel);
  // Without a slash the whole rest was tried as the level, so it is refused here even if it was a
  // valid number.
  if (slash == std::string_view::npos || !level) return std::unexpected(TilePathProblem::malformed);
  tile.level = static_cast<int>(*level);
  return parseIndexAndWidth(path.substr(slash + 1), tile);
}

std::uint64_t tileLevelHashes(int level, std::uint64_t treeSize) {
  const int shift = tileHeight * level;
  // Counts the complete subtrees of that level, dropping an unfinished one. Shifting a 64-bit
  // value by 64 or more is undefined, hence the explicit 0.
  return shift >= 64 ? 0 : treeSize >> shift;
}

bool tileExists(const TileRequest& tile, std::uint64_t treeSize) {
  const std::uint64_t available =
      tileLevelHashes(tile.kind == TileRequest::Kind::hashes ? tile.level : 0, treeSize);
  // Means index * tileWidth + width <= available, rearranged so that a huge index cannot overflow;
  // the first test keeps the subtraction from wrapping. With tileWidth + 1 hashes available, tile
  // 1 exists at width 1 but not at width 2.
  return available >= tile.width && tile.index <= (available - tile.width) / tileWidth;
}

// The length takes two bytes, high byte first: 300 is written as 0x01 0x2C. Callers must keep
// items to 65535 bytes, the most that fits.
void appendBundleItem(std::string& bundle, std::string_view item) {
  bundle.push_back(static_cast<char>(item.size() >> 8));
  bundle.push_back(static_cast<char>(item.size() & 0xFF));
  bundle.append(item);
}

std::expected<std::vector<std::string>, std::string> splitBundle(std::string_view bundle,
                                                                 std::size_t maxItems) {
  std::vector<std::string> items;
  while (!bundle.empty()) {
    // Checked before reading on, so exactly maxItems items pass and the error needs at least one
    // byte more.
    if (items.size() == maxItems)
      return std::unexpected("paczka ma więcej niż " + std::to_string(maxItems) + " wpisów");
    if (bundle.size() < 2) return std::unexpected("paczka wpisów urywa się w długości wpisu");
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise turn negative
    // and spoil the length.
    const std::size_t length =
        (static_cast<unsigned char>(bundle[0]) << 8) | static_cast<unsigned char>(bundle[1]);
    bundle.remove_prefix(2);
    if (bundle.size() < length) return std::unexpected("paczka wpisów urywa się we wpisie");
    items.emplace_back(bundle.substr(0, length));
    bundle.remove_prefix(length);
  }
  return items;
}

// Accepts from zero to tileWidth hashes, so a partial tile passes. Comparing the count with the
// expected width is left to the caller.
std::expected<std::vector<MerkleHash>, std::string> splitHashTile(std::string_view body) {
  if (body.size() % sizeof(MerkleHash) != 0)
    return std::unexpected("kafelek nie składa się z całych skrótów");
  if (body.size() > tileWidth * sizeof(MerkleHash))
    return std::unexpected("kafelek ma więcej niż " + std::to_string(tileWidth) + " skrótów");
  std::vector<MerkleHash> hashes(body.size() / sizeof(MerkleHash));
  for (std::size_t i = 0; i < hashes.size(); ++i)
    std::memcpy(hashes[i].data(), body.data() + i * sizeof(MerkleHash), sizeof(MerkleHash));
  return hashes;
}
