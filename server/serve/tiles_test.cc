#include "serve/tiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>

#include "log/cosigned_page.h"
#include "log/note.h"
#include "store/store.h"

using Kind = TileRequest::Kind;

// ------------------------------------------------------------ over a store

namespace {

std::string checksumOf(std::uint64_t index) {
  std::ostringstream hex;
  hex << std::setw(64) << std::setfill('0') << std::hex << index + 1;
  return hex.str();
}

std::string textOf(std::uint64_t index) { return "entry " + std::to_string(index) + "\n"; }

class TileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-tiles-XXXXXX";
    directory_ = mkdtemp(pattern);
    auto store = Store::open(directory_ + "/log.db", Store::Mode::create);
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Appends `count` entries in one batch with the checkpoint "size N".
  void append(std::uint64_t count) {
    Batch batch;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t index = tree_.size();
      leaves_.push_back(leafHash(textOf(index)));
      for (const StoredNode& node : tree_.append(leaves_.back())) batch.nodes.push_back(node);
      batch.entries.push_back(
          {.index = index,
           .sha256 = checksumOf(index),
           .received = 1795219000,
           .receipt = textOf(index) + "\n— log sig" + std::to_string(index) + "\n"});
    }
    batch.checkpoint = {tree_.size(), "size " + std::to_string(tree_.size()) + "\n"};
    ASSERT_TRUE(store_->commit(batch));
  }

  std::optional<std::string> read(const TileRequest& tile) {
    auto body = readTile(*store_, tile, tree_.size());
    EXPECT_TRUE(body) << body.error();
    return body ? *body : std::nullopt;
  }

  std::string directory_;
  std::unique_ptr<Store> store_;
  TreeFrontier tree_;
  std::vector<MerkleHash> leaves_;
};

TEST_F(TileStoreTest, HashTilesHoldTheNodesOfTheirLevel) {
  append(200);
  append(100);  // 300 leaves: one full level-0 tile, a partial one of 44, level 1 of width 1
  const auto full = read({Kind::hashes, 0, 0, 256});
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 256u * 32);
  const auto hashes = splitHashTile(*full);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ((*hashes)[i], leaves_[i]) << i;
  const auto partial = splitHashTile(*read({Kind::hashes, 0, 1, 44}));
  ASSERT_EQ(partial->size(), 44u);
  EXPECT_EQ(partial->back(), leaves_[299]);
  // Level 1 holds the root of the first 256 leaves.
  const auto upper = splitHashTile(*read({Kind::hashes, 1, 0, 1}));
  ASSERT_EQ(upper->size(), 1u);
  EXPECT_EQ((*upper)[0], *store_->node(8, 0));
  EXPECT_EQ(read({Kind::hashes, 0, 1, 45}), std::nullopt);
  EXPECT_EQ(read({Kind::hashes, 0, 1, 256}), std::nullopt);
  EXPECT_EQ(read({Kind::hashes, 1, 0, 2}), std::nullopt);
}

TEST_F(TileStoreTest, BundlesHoldTextsOrReceiptsAndTheirCheckpoints) {
  append(200);
  append(100);
  const auto entries = splitBundle(*read({Kind::entries, 0, 1, 44}));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 44u);
  for (std::size_t i = 0; i < 44; ++i) EXPECT_EQ((*entries)[i], textOf(256 + i));

  // The first receipt bundle: 256 receipts, then the checkpoints of sizes 200
  // (the first batch) ... none other up to 256.
  const auto first = splitBundle(*read({Kind::receipts, 0, 0, 256}));
  ASSERT_EQ(first->size(), 257u);
  EXPECT_EQ((*first)[5], textOf(5) + "\n— log sig5\n");
  EXPECT_EQ((*first)[256], "size 200\n");
  const auto second = splitBundle(*read({Kind::receipts, 0, 1, 44}));
  ASSERT_EQ(second->size(), 45u);
  EXPECT_EQ((*second)[44], "size 300\n");
  // A narrower (older) width spans no checkpoint.
  EXPECT_EQ(splitBundle(*read({Kind::receipts, 0, 1, 43}))->size(), 43u);
}

// A client walks the pages from 0, each next one after the largest size on
// a full page, and meets every kept note once, in order; a short page ends.
TEST_F(TileStoreTest, CosignedPagesWalkEveryKeptNoteOnce) {
  const NoteSigner log = *generateSigner("log");
  std::vector<StoredCheckpoint> kept;
  for (std::uint64_t size = 1; size <= 2 * cosignedPageNotes + 10; ++size)
    kept.push_back({size * 3, signNote("size " + std::to_string(size * 3) + "\n", log), 0});
  ASSERT_TRUE(store_->keepCosigned(kept, {log.verifier, {}, 0}));
  std::vector<std::string> walked;
  std::size_t pages = 0;
  for (std::uint64_t from = 0;; ++pages) {
    const auto body = readCosignedPage(*store_, from);
    ASSERT_TRUE(body) << body.error();
    const auto notes = splitCosignedPage(*body);
    ASSERT_TRUE(notes) << notes.error();
    walked.insert(walked.end(), notes->begin(), notes->end());
    if (notes->size() < cosignedPageNotes) break;
    from = kept[walked.size() - 1].size + 1;
  }
  EXPECT_EQ(pages, 2u);
  ASSERT_EQ(walked.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(walked[i], kept[i].note) << i;
  // A size between two kept ones starts at the next; past the last, empty.
  EXPECT_EQ(splitCosignedPage(*readCosignedPage(*store_, 4))->front(), kept[1].note);
  EXPECT_EQ(*readCosignedPage(*store_, kept.back().size + 1), "");
}

TEST_F(TileStoreTest, MissingRowsAreAnErrorNotAShorterTile) {
  append(10);
  // The store claims a larger tree than it holds (a damaged or foreign file).
  const auto body = readTile(*store_, {Kind::hashes, 0, 0, 11}, 11);
  EXPECT_FALSE(body);
  EXPECT_FALSE(readTile(*store_, {Kind::entries, 0, 0, 11}, 11));
}

}  // namespace
