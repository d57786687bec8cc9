#include "log/tile_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using Kind = TileRequest::Kind;

TEST(TilePath, IndexGroups) {
  const struct {
    std::uint64_t index;
    std::string path;
  } cases[] = {
      {0, "000"},
      {7, "007"},
      {999, "999"},
      {1000, "x001/000"},
      {1234067, "x001/x234/067"},
      {UINT64_MAX, "x018/x446/x744/x073/x709/x551/615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tileIndexPath(c.index), c.path);
    const auto parsed = parseTileUrlPath("/tile/entries/" + c.path);
    ASSERT_TRUE(parsed) << c.path;
    EXPECT_EQ(parsed->index, c.index) << c.path;
  }
}

TEST(TilePath, ParsesWhatItFormats) {
  const TileRequest tiles[] = {
      {Kind::hashes, 0, 0, 256},   {Kind::hashes, 3, 1234067, 17}, {Kind::hashes, 63, 5, 255},
      {Kind::entries, 0, 1000, 1}, {Kind::receipts, 0, 42, 256},   {Kind::receipts, 0, 42, 200},
  };
  for (const TileRequest& tile : tiles) {
    const std::string path = tileUrlPath(tile);
    const auto parsed = parseTileUrlPath(path);
    ASSERT_TRUE(parsed) << path;
    EXPECT_EQ(*parsed, tile) << path;
  }
  EXPECT_EQ(tileUrlPath({Kind::hashes, 1, 1234067, 17}), "/tile/1/x001/x234/067.p/17");
  EXPECT_EQ(tileUrlPath({Kind::entries, 0, 3, 256}), "/tile/entries/003");
}

TEST(TilePath, RefusesEverySecondSpelling) {
  const char* const malformed[] = {
      "/tile/",
      "/tile/0",
      "/tile/0/",
      "/tile/00/000",
      "/tile/01/000",
      "/tile/64/000",
      "/tile/-1/000",
      "/tile/0/0",
      "/tile/0/0000",
      "/tile/0/x000/001",
      "/tile/0/001/002",
      "/tile/0/x1/002",
      "/tile/0/x001",
      "/tile/0/x001/",
      "/tile/0/000.p/0",
      "/tile/0/000.p/256",
      "/tile/0/000.p/01",
      "/tile/0/000.p/",
      "/tile/0/000.p",
      "/tile/0/000.q/5",
      "/tile/0/000.p/5/",
      "/tile/0/000/",
      "/tile/entries/",
      "/tile/entries/1",
      "/tile/entries/x001/x002/x003/x004/x005/x006/x007/008",
      "/tile/0/x018/x446/x744/x073/x709/x551/616",
      "/receipts/",
      "/receipts/00a",
      "/tile/ 0/000",
      "/tile/0/00%31",
  };
  for (const char* path : malformed) {
    const auto parsed = parseTileUrlPath(path);
    EXPECT_FALSE(parsed) << path;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), TilePathProblem::malformed) << path;
    }
  }
  for (const char* path : {"/", "/tile", "/tiles/0/000", "/checkpoint", "/receipts"})
    EXPECT_EQ(parseTileUrlPath(path).error(), TilePathProblem::notATilePath) << path;
}

// Sizes from the tiling's own example: 70,000 leaves make 273 full level-0
// tiles and a partial one of 112, one full level-1 tile and a partial one of
// 17, and a partial level-2 tile of 1.
TEST(TileExists, FollowsTheTreeSize) {
  const struct {
    TileRequest tile;
    std::uint64_t size;
    bool exists;
  } cases[] = {
      {{Kind::hashes, 0, 272, 256}, 70000, true},
      {{Kind::hashes, 0, 273, 256}, 70000, false},
      {{Kind::hashes, 0, 273, 112}, 70000, true},
      {{Kind::hashes, 0, 273, 111}, 70000, true},  // an older checkpoint's width
      {{Kind::hashes, 0, 273, 113}, 70000, false},
      {{Kind::hashes, 0, 274, 1}, 70000, false},
      {{Kind::hashes, 1, 0, 256}, 70000, true},
      {{Kind::hashes, 1, 1, 17}, 70000, true},
      {{Kind::hashes, 1, 1, 18}, 70000, false},
      {{Kind::hashes, 2, 0, 1}, 70000, true},
      {{Kind::hashes, 2, 0, 2}, 70000, false},
      {{Kind::hashes, 3, 0, 1}, 70000, false},
      {{Kind::hashes, 63, 0, 1}, UINT64_MAX, false},
      {{Kind::entries, 0, 273, 112}, 70000, true},
      {{Kind::receipts, 0, 273, 256}, 70000, false},
      {{Kind::hashes, 0, 0, 1}, 0, false},
      {{Kind::hashes, 1, 0, 1}, 256, true},
      {{Kind::hashes, 0, UINT64_MAX / 256, 255}, UINT64_MAX, true},
      {{Kind::hashes, 0, UINT64_MAX / 256, 256}, UINT64_MAX, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tileExists(c.tile, c.size), c.exists)
        << tileUrlPath(c.tile) << " in a tree of " << c.size;
}

TEST(Bundle, SplitsLengthPrefixedItems) {
  const std::string bundle = std::string("\x00\x02", 2) + "ab" + std::string("\x00\x00", 2) +
                             std::string("\x01\x00", 2) + std::string(256, 'z');
  const auto items = splitBundle(bundle);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], "ab");
  EXPECT_EQ((*items)[1], "");
  EXPECT_EQ((*items)[2], std::string(256, 'z'));
  EXPECT_FALSE(splitBundle(std::string("\x00", 1)));
  EXPECT_FALSE(splitBundle(std::string("\x00\x03", 2) + "ab"));
  EXPECT_FALSE(splitHashTile(std::string(33, 'a')));
  EXPECT_EQ(splitHashTile(std::string(64, 'a'))->size(), 2u);
}

// A hostile log's bodies: the mirror must not hold more than a bundle can
// carry (513 empty items fit in 1026 bytes; millions would fit in a body).
TEST(Bundle, RefusesMoreItemsThanItMayHold) {
  const auto empties = [](std::size_t count) { return std::string(2 * count, '\0'); };
  const struct {
    const char* what;
    std::string body;
    std::size_t maxItems;
    bool accepted;
  } cases[] = {
      {"as many empty items as a bundle holds", empties(maxBundleItems), maxBundleItems, true},
      {"one more", empties(maxBundleItems + 1), maxBundleItems, false},
      {"at a smaller limit", empties(3), 3, true},
      {"past a smaller limit", empties(4), 3, false},
      {"cut short before the limit", empties(2) + std::string("\x00", 1), 3, false},
  };
  for (const auto& c : cases) {
    const auto items = splitBundle(c.body, c.maxItems);
    EXPECT_EQ(items.has_value(), c.accepted) << c.what;
    if (items) {
      EXPECT_EQ(items->size(), c.body.size() / 2) << c.what;
    }
  }
  EXPECT_FALSE(splitBundle(empties(maxBundleItems + 1)));  // the default limit
}

TEST(HashTile, HoldsWholeHashesUpToAFullTile) {
  const struct {
    std::size_t bytes;
    bool accepted;
  } cases[] = {{0, true}, {32, true}, {31, false}, {8192, true}, {8193, false}, {8224, false}};
  for (const auto& c : cases) {
    const auto hashes = splitHashTile(std::string(c.bytes, 'h'));
    EXPECT_EQ(hashes.has_value(), c.accepted) << c.bytes << " bytes";
    if (hashes) {
      EXPECT_EQ(hashes->size(), c.bytes / 32) << c.bytes << " bytes";
    }
  }
}
