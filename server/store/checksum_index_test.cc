#include "store/checksum_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/store.h"

namespace {

std::string checksum(char digit) { return std::string(64, digit); }

StoredEntry entry(std::uint64_t index, char digit) {
  return {.index = index, .sha256 = checksum(digit), .received = 0, .receipt = "r\n"};
}

TEST(ChecksumIndex, FindsOnlyWhatWasIndexed) {
  ChecksumIndex index;
  index.extend(std::vector{entry(0, 'a'), entry(1, 'b')});
  const struct {
    std::string sha256;
    std::optional<std::uint64_t> expected;
  } table[] = {
      {checksum('a'), 0},
      {checksum('b'), 1},
      {checksum('B'), 1},  // hex digits in either case
      {checksum('c'), std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {std::string(64, 'g'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : table) EXPECT_EQ(index.find(row.sha256), row.expected) << row.sha256;
  EXPECT_EQ(index.size(), 2u);
}

TEST(ChecksumIndex, ExtendsOnlyFromWhereItEnds) {
  ChecksumIndex index;
  index.extend(std::vector{entry(0, 'a'), entry(1, 'b')});
  // Already indexed (a reader caught up first), then one new: only the new one counts.
  index.extend(std::vector{entry(1, 'e'), entry(2, 'c')});
  EXPECT_EQ(index.find(checksum('e')), std::nullopt);
  EXPECT_EQ(index.find(checksum('c')), 2u);
  // Past a gap nothing can be placed.
  index.extend(std::vector{entry(4, 'd')});
  EXPECT_EQ(index.find(checksum('d')), std::nullopt);
  EXPECT_EQ(index.size(), 3u);
  // An entry whose checksum is no checksum still takes its number: the next is found.
  index.extend(std::vector{StoredEntry{.index = 3, .sha256 = "x", .received = 0, .receipt = {}},
                           entry(4, 'd')});
  EXPECT_EQ(index.find(checksum('d')), 4u);
  EXPECT_EQ(index.size(), 5u);
}

TEST(ChecksumIndex, ARepeatedChecksumKeepsItsFirstEntryAndIsReported) {
  ChecksumIndex index;
  EXPECT_EQ(index.addNext(entry(0, 'a')), std::nullopt);
  EXPECT_EQ(index.addNext(entry(1, 'b')), std::nullopt);
  EXPECT_EQ(index.addNext(entry(2, 'a')), 0u);
  EXPECT_EQ(index.find(checksum('a')), 0u);
  EXPECT_EQ(index.size(), 3u);
}

class ChecksumIndexStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-checksums-XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/log.db";
    auto store = Store::open(path_, Store::Mode::create);
    ASSERT_TRUE(store) << store.error();
    writer_ = std::move(*store);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void commit(std::vector<StoredEntry> entries) {
    const std::uint64_t size = entries.back().index + 1;
    ASSERT_TRUE(writer_->commit(
        {.entries = std::move(entries), .nodes = {}, .checkpoint = {size, "checkpoint\n"}}));
  }

  std::string directory_;
  std::string path_;
  std::unique_ptr<Store> writer_;
};

TEST_F(ChecksumIndexStore, CatchesUpWithWhatAnotherConnectionCommitted) {
  auto reader = Store::open(path_, Store::Mode::readOnly);
  ASSERT_TRUE(reader);
  ChecksumIndex index;
  ASSERT_TRUE(index.catchUp(**reader));
  EXPECT_EQ(index.size(), 0u);
  commit({entry(0, 'a'), entry(1, 'b')});
  ASSERT_TRUE(index.catchUp(**reader));
  commit({entry(2, 'c')});
  ASSERT_TRUE(index.catchUp(**reader));
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.find(checksum('a')), 0u);
  EXPECT_EQ(index.find(checksum('c')), 2u);
}

TEST_F(ChecksumIndexStore, AMissingEntryIsAnErrorNotASilentlyShortIndex) {
  commit({entry(0, 'a'), entry(1, 'b'), entry(2, 'c')});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM entries WHERE idx = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ChecksumIndex index;
  const auto caughtUp = index.catchUp(*writer_);
  ASSERT_FALSE(caughtUp);
  EXPECT_NE(caughtUp.error().find("1"), std::string::npos) << caughtUp.error();
}

// The writer extends the index while a reader looks up and catches up.
TEST_F(ChecksumIndexStore, AWriterAndAReaderShareOneIndex) {
  auto reader = Store::open(path_, Store::Mode::readOnly);
  ASSERT_TRUE(reader);
  ChecksumIndex index;
  constexpr std::uint64_t count = 300;
  const auto hexOf = [](std::uint64_t i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(i + 1));
    return std::string(text);
  };
  std::thread readerThread([&] {
    for (std::uint64_t i = 0; i < count; ++i) {
      while (!index.find(hexOf(i))) ASSERT_TRUE(index.catchUp(**reader));
    }
  });
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::vector<StoredEntry> entries{
        {.index = i, .sha256 = hexOf(i), .received = 0, .receipt = "r\n"}};
    commit(entries);
    index.extend(entries);
  }
  readerThread.join();
  EXPECT_EQ(index.size(), count);
  for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(index.find(hexOf(i)), i);
}

}  // namespace
