#include "store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-store-XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/log.db";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::unique_ptr<Store> open(Store::Mode mode = Store::Mode::readWrite) {
    auto store = Store::open(path_, mode);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  std::string directory_;
  std::string path_;
};

std::string checksum(char digit) { return std::string(64, digit); }

StoredEntry entry(std::uint64_t index, char digit) {
  return {.index = index,
          .sha256 = checksum(digit),
          .received = 1795219000 + std::int64_t(index),
          .receipt = "receipt " + std::to_string(index) + "\n"};
}

MerkleHash hashOf(std::uint8_t byte) {
  MerkleHash hash{};
  hash.fill(byte);
  return hash;
}

TEST_F(StoreTest, CommitsABatchThatAnotherConnectionSees) {
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->commit({.entries = {entry(0, 'a'), entry(1, 'b')},
                              .nodes = {{0, 0, hashOf(1)}, {0, 1, hashOf(2)}, {1, 0, hashOf(3)}},
                              .checkpoint = {2, "checkpoint 2\n"}}));

  auto reader = open(Store::Mode::readOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entryCount(), 2u);
  EXPECT_EQ(reader->findEntry(checksum('b')), entry(1, 'b'));
  EXPECT_EQ(reader->findEntry(std::string(64, 'B')), entry(1, 'b'));  // either case
  EXPECT_EQ(reader->findEntry(checksum('c')), std::nullopt);
  EXPECT_EQ(reader->findEntry("not hex"), std::nullopt);
  EXPECT_EQ(reader->node(1, 0), hashOf(3));
  EXPECT_FALSE(reader->node(1, 1));
  const auto latest = reader->latestCheckpoint();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->size, 2u);
  EXPECT_EQ((*latest)->note, "checkpoint 2\n");
}

TEST_F(StoreTest, AFailedBatchLeavesNothingBehind) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->commit(
      {.entries = {entry(0, 'a')}, .nodes = {{0, 0, hashOf(1)}}, .checkpoint = {1, "one\n"}}));
  // The second entry repeats a checksum: the whole batch must fail, its
  // first entry, nodes and checkpoint included.
  const auto failed = store->commit({.entries = {entry(1, 'b'), entry(2, 'a')},
                                     .nodes = {{0, 1, hashOf(2)}},
                                     .checkpoint = {3, "three\n"}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->entryCount(), 1u);
  EXPECT_EQ(store->findEntry(checksum('b')), std::nullopt);
  EXPECT_FALSE(store->node(0, 1));
  EXPECT_EQ((*store->latestCheckpoint())->size, 1u);
  // And the store still takes the next good batch.
  EXPECT_TRUE(store->commit(
      {.entries = {entry(1, 'b')}, .nodes = {{0, 1, hashOf(2)}}, .checkpoint = {2, "two\n"}}));
}

TEST_F(StoreTest, KeepsSettingsAndWalksInOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->setting("key"), std::nullopt);
  ASSERT_TRUE(store->saveSetting("key", "one"));
  ASSERT_TRUE(store->saveSetting("key", "two"));
  EXPECT_EQ(store->setting("key"), "two");
  ASSERT_TRUE(
      store->commit({.entries = {entry(1, 'b')}, .nodes = {}, .checkpoint = {0, "zero\n"}}));
  ASSERT_TRUE(store->commit({.entries = {entry(0, 'a')}, .nodes = {}, .checkpoint = {2, "two\n"}}));
  std::vector<std::uint64_t> order;
  ASSERT_TRUE(store->forEachEntry([&](const StoredEntry& e) {
    order.push_back(e.index);
    return true;
  }));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1}));
  const auto checkpoints = store->allCheckpoints();
  ASSERT_TRUE(checkpoints);
  ASSERT_EQ(checkpoints->size(), 2u);
  EXPECT_EQ((*checkpoints)[0].size, 0u);
}

TEST_F(StoreTest, ReadOnlyRefusesWhatIsNotALog) {
  EXPECT_FALSE(Store::open(path_, Store::Mode::readOnly));  // missing
  {
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs("not a database", f);
    std::fclose(f);
  }
  EXPECT_FALSE(Store::open(path_, Store::Mode::readOnly));
}

}  // namespace
