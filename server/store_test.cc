/*
 * Exercises the store on real database files in a temporary folder: what a commit keeps, what a
 * failed one leaves, how settings and checkpoints are ordered, and which files each open mode
 * accepts. Entries, notes and hashes are plain filler, because the store saves them without
 * parsing receipts or verifying signatures. The fixture's open() creates the database on first
 * use, while tests about opening call Store::open directly to see the error. The last test swaps
 * SQLite's default VFS for one without shared memory, so the order in which its objects are
 * destroyed matters.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-store-XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/log.db";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The first open makes the database, as `init` does.
  std::unique_ptr<Store> open(Store::Mode mode = Store::Mode::readWrite) {
    // Only a read-write open of a missing file turns into a create. A read-only open keeps its
    // mode, and so do later opens of the same path.
    if (mode == Store::Mode::readWrite && !std::filesystem::exists(path_))
      mode = Store::Mode::create;
    auto store = Store::open(path_, mode);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    // A failed open is recorded by the expectation above and gives null, so callers assert the
    // pointer before they use it.
    return store ? std::move(*store) : nullptr;
  }

  std::string directory_;
  std::string path_;
};

// Binary mode keeps the bytes as they are, for comparing a file before and after a refused open.
std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The character has to be a hex digit, because the store converts the 64 digits to bytes on
// insert.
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
  // A node is level, index and hash: two leaves, 0/0 and 0/1, and their parent 1/0. The hashes
  // need not belong together, since the store does not recompute them.
  ASSERT_TRUE(writer->commit({.entries = {entry(0, 'a'), entry(1, 'b')},
                              .nodes = {{0, 0, hashOf(1)}, {0, 1, hashOf(2)}, {1, 0, hashOf(3)}},
                              .checkpoint = {2, "checkpoint 2\n"}}));

  // The writer is still open, so this is a second connection reading what the first one committed.
  auto reader = open(Store::Mode::readOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entryCount(), 2u);
  EXPECT_EQ(reader->entryAt(1), entry(1, 'b'));
  // An entry that is absent is a successful read of nothing, whereas an absent node, as 1/1 below,
  // is a failed result.
  EXPECT_EQ(reader->entryAt(2), std::nullopt);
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
  // The second entry repeats an index: the whole batch must fail, its
  // first entry, nodes and checkpoint included.
  const auto failed = store->commit({.entries = {entry(1, 'b'), entry(0, 'c')},
                                     .nodes = {{0, 1, hashOf(2)}},
                                     .checkpoint = {3, "three\n"}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->entryCount(), 1u);
  // Entry 1 had been inserted before the repeated index failed, so its absence shows that the
  // rollback ran.
  EXPECT_EQ(store->entryAt(1), std::nullopt);
  EXPECT_FALSE(store->node(0, 1));
  EXPECT_EQ((*store->latestCheckpoint())->size, 1u);
  // And the store still takes the next good batch.
  EXPECT_TRUE(store->commit(
      {.entries = {entry(1, 'b')}, .nodes = {{0, 1, hashOf(2)}}, .checkpoint = {2, "two\n"}}));
}

TEST_F(StoreTest, KeepsSettingsAndWalksInOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  // A setting never saved is an empty result, not an error.
  EXPECT_EQ(store->setting("key"), std::nullopt);
  ASSERT_TRUE(store->saveSetting("key", "one"));
  ASSERT_TRUE(store->saveSetting("key", "two"));
  EXPECT_EQ(store->setting("key"), "two");
  // Entry 1 goes in before entry 0, so the order found below comes from the walk and not from the
  // inserts. The checkpoint sizes do not match the entry counts, which the store accepts.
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

TEST_F(StoreTest, NumbersCheckpointsInTheOrderTheyWereSigned) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->commit({.entries = {}, .nodes = {}, .checkpoint = {0, "zero\n"}}));
  ASSERT_TRUE(store->commit({.entries = {entry(0, 'a')}, .nodes = {}, .checkpoint = {1, "one\n"}}));
  // A failed batch takes no number: the sequence stays without gaps.
  EXPECT_FALSE(store->commit({.entries = {entry(0, 'c')}, .nodes = {}, .checkpoint = {2, "x\n"}}));
  // Takes the size and the entry number that are still free after the failed batch, and must get
  // sequence 2, not 3.
  ASSERT_TRUE(store->commit({.entries = {entry(1, 'b')}, .nodes = {}, .checkpoint = {2, "two\n"}}));
  // A second checkpoint of a size already signed is refused, never replaced.
  EXPECT_FALSE(store->commit({.entries = {}, .nodes = {}, .checkpoint = {2, "again\n"}}));

  const auto checkpoints = store->allCheckpoints();
  ASSERT_TRUE(checkpoints);
  ASSERT_EQ(checkpoints->size(), 3u);
  // Sizes were chosen to run 0, 1, 2 as well, so one index checks both. A number used up by the
  // failed batch would show as a gap.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*checkpoints)[i].sequence, i);
    EXPECT_EQ((*checkpoints)[i].size, i);
  }
  EXPECT_EQ((*checkpoints)[2].note, "two\n");
  const auto latest = store->latestCheckpoint();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->sequence, 2u);
  EXPECT_EQ((*latest)->note, "two\n");
}

TEST_F(StoreTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
  // An empty file, plain text, and the start of SQLite's file header cut short: create has to
  // refuse all three because the file exists, whatever is in it.
  for (const std::string content : {"", "not a database", "SQLite format 3"}) {
    {
      // The inner block closes the stream, so the content is on disk before the store looks at the
      // file.
      std::ofstream file(path_, std::ios::binary | std::ios::trunc);
      file << content;
    }
    const auto store = Store::open(path_, Store::Mode::create);
    ASSERT_FALSE(store) << "content " << content;
    // The text of the error tells this refusal from a failure to read the content as a database.
    EXPECT_NE(store.error().find("już istnieje"), std::string::npos) << store.error();
    EXPECT_EQ(fileBytes(path_), content);
  }
  std::filesystem::remove(path_);
  // A live database too: its contents stay.
  {
    // The block closes the connection before the bytes are read. When the last connection closes,
    // SQLite by default moves the WAL into the database file, which would otherwise change between
    // the two readings.
    auto made = open();
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->commit({.entries = {}, .nodes = {}, .checkpoint = {0, "zero\n"}}));
  }
  const std::string before = fileBytes(path_);
  EXPECT_FALSE(Store::open(path_, Store::Mode::create));
  EXPECT_EQ(fileBytes(path_), before);
  auto again = open(Store::Mode::readOnly);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again->latestCheckpoint())->note, "zero\n");
}

TEST_F(StoreTest, ReadWriteNeverCreatesADatabase) {
  const auto missing = Store::open(path_, Store::Mode::readWrite);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("tq-collect init"), std::string::npos) << missing.error();
  // SQLite can create a missing file on opening, so the test looks for one left behind by the
  // refused open.
  EXPECT_FALSE(std::filesystem::exists(path_));
  // An empty file would be an empty SQLite database: not a log.
  { std::ofstream file(path_); }
  EXPECT_FALSE(Store::open(path_, Store::Mode::readWrite));
  // Still empty: the refused open wrote no header or tables into it.
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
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

namespace {

// A VFS whose files have no shared-memory methods, like a file system that
// cannot map them: SQLite then cannot use WAL.
struct NoSharedMemoryVfs {
  NoSharedMemoryVfs() {
    // A null name asks SQLite for its default VFS. It is copied, so whatever is not overridden
    // below behaves as before.
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "tq-no-shm";
    // The xOpen lambda is a C function pointer and can capture nothing; it finds this object
    // through pAppData.
    vfs.pAppData = this;
    vfs.xOpen = [](sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags,
                   int* outFlags) {
      auto* outer = static_cast<NoSharedMemoryVfs*>(self->pAppData);
      // Passes the base VFS and not `self`, since the base's own xOpen expects its own structure.
      const int opened = outer->base->xOpen(outer->base, name, file, flags, outFlags);
      if (opened == SQLITE_OK && file->pMethods) {
        // Works on a copy, because the method table belongs to the base VFS and serves its other
        // files too.
        outer->methods = *file->pMethods;
        // SQLite looks for the shared-memory methods only in tables of version 2 or later.
        outer->methods.iVersion = 1;  // no xShmMap and the rest
        file->pMethods = &outer->methods;
      }
      return opened;
    };
    // The 1 makes it the default, so a store opened without naming a VFS gets it.
    sqlite3_vfs_register(&vfs, 1);
  }
  // Makes the base the default again for later opens. Connections opened through this VFS have to
  // be closed by then, since SQLite keeps pointers into this object.
  ~NoSharedMemoryVfs() {
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(base, 1);
  }
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};
};

TEST_F(StoreTest, RefusesToWriteWithoutWal) {
  {
    // Declared before the store, so it is destroyed after it, and the block ends before the last
    // open, which needs the usual VFS back.
    const NoSharedMemoryVfs noSharedMemory;
    const auto store = Store::open(path_, Store::Mode::create);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("WAL"), std::string::npos) << store.error();
    EXPECT_FALSE(std::filesystem::exists(path_));  // the half-made file went
  }
  EXPECT_TRUE(open());  // the default VFS can
}

}  // namespace
