#include "store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "hex.h"
#include "log/cosignature.h"
#include "log/note.h"
#include "store/database_lock.h"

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
    if (mode == Store::Mode::readWrite && !std::filesystem::exists(path_))
      mode = Store::Mode::create;
    auto store = Store::open(path_, mode);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  std::string directory_;
  std::string path_;
};

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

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
  EXPECT_EQ(reader->entryAt(1), entry(1, 'b'));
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

TEST_F(StoreTest, NumbersCheckpointsInTheOrderTheyWereSigned) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->commit({.entries = {}, .nodes = {}, .checkpoint = {0, "zero\n"}}));
  ASSERT_TRUE(store->commit({.entries = {entry(0, 'a')}, .nodes = {}, .checkpoint = {1, "one\n"}}));
  // A failed batch takes no number: the sequence stays without gaps.
  EXPECT_FALSE(store->commit({.entries = {entry(0, 'c')}, .nodes = {}, .checkpoint = {2, "x\n"}}));
  ASSERT_TRUE(store->commit({.entries = {entry(1, 'b')}, .nodes = {}, .checkpoint = {2, "two\n"}}));
  // A second checkpoint of a size already signed is refused, never replaced.
  EXPECT_FALSE(store->commit({.entries = {}, .nodes = {}, .checkpoint = {2, "again\n"}}));

  const auto checkpoints = store->allCheckpoints();
  ASSERT_TRUE(checkpoints);
  ASSERT_EQ(checkpoints->size(), 3u);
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

// The tables of a database made before the current form, which must keep
// working as they are.
constexpr const char* firstFormSchema = R"sql(
PRAGMA page_size=4096;
PRAGMA journal_mode=WAL;
CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE entries(idx INTEGER PRIMARY KEY, sha256 BLOB NOT NULL UNIQUE,
                     received INTEGER NOT NULL, receipt BLOB NOT NULL);
CREATE TABLE nodes(level INTEGER NOT NULL, idx INTEGER NOT NULL, hash BLOB NOT NULL,
                   PRIMARY KEY(level, idx)) WITHOUT ROWID;
CREATE TABLE checkpoints(seq INTEGER PRIMARY KEY, size INTEGER NOT NULL UNIQUE,
                         note BLOB NOT NULL);
)sql";

void runSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::int64_t queryNumber(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW)
    value = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  sqlite3_close(db);
  return value;
}

MerkleHash leafOf(std::uint64_t index) {
  MerkleHash leaf{};
  std::memcpy(leaf.data(), &index, sizeof index);
  return leaf;
}

// Appends `count` leaves the way the log does: each batch's entries, the
// nodes they complete and a checkpoint of the new size. Returns every node.
std::vector<StoredNode> growTree(Store& store, TreeFrontier& tree, std::uint64_t count,
                                 std::uint64_t perBatch) {
  std::vector<StoredNode> made;
  while (count > 0) {
    Batch batch;
    for (std::uint64_t i = 0; i < perBatch && count > 0; ++i, --count) {
      const std::uint64_t index = tree.size();
      batch.entries.push_back({.index = index,
                               .sha256 = toLowerHex(leafOf(index)),
                               .received = 1795219000,
                               .receipt = "r\n"});
      for (const StoredNode& node : tree.append(leafOf(index))) batch.nodes.push_back(node);
    }
    made.insert(made.end(), batch.nodes.begin(), batch.nodes.end());
    batch.checkpoint = {tree.size(), "checkpoint " + std::to_string(tree.size()) + "\n"};
    EXPECT_TRUE(store.commit(batch));
  }
  return made;
}

TEST_F(StoreTest, BothFormsKeepTheTreeAndItsCheckpoints) {
  for (const bool firstForm : {false, true}) {
    SCOPED_TRACE(firstForm ? "first form" : "current form");
    std::filesystem::remove(path_);
    if (firstForm) runSql(path_, firstFormSchema);
    auto store = open();
    ASSERT_TRUE(store);
    TreeFrontier tree;
    const auto made = growTree(*store, tree, 100, 7);

    for (const StoredNode& node : made)
      EXPECT_EQ(store->node(node.level, node.index), node.hash) << node.level << "/" << node.index;
    EXPECT_FALSE(store->node(0, 100));
    EXPECT_FALSE(store->node(7, 0));  // 128 leaves' node: not complete yet
    EXPECT_FALSE(store->node(63, 0));
    EXPECT_EQ(store->nodeCount(), made.size());
    const auto lastLeaves = store->nodeRange(0, 95, 10);
    ASSERT_TRUE(lastLeaves);
    ASSERT_EQ(lastLeaves->size(), 5u);
    EXPECT_EQ(lastLeaves->front(), leafOf(95));
    const auto level2 = store->nodeRange(2, 0, 30);
    ASSERT_TRUE(level2);
    EXPECT_EQ(level2->size(), 25u);

    const auto latest = store->latestCheckpoint();
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->size, 100u);
    EXPECT_EQ((*latest)->sequence, 14u);  // 15 batches
    // Sizes only grow: a checkpoint of a smaller size than the last is refused.
    EXPECT_FALSE(store->commit({.entries = {}, .nodes = {}, .checkpoint = {99, "back\n"}}));
    const auto all = store->allCheckpoints();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 15u);
    for (std::uint64_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].sequence, i);
    EXPECT_EQ(all->back().size, 100u);

    auto reader = open(Store::Mode::readOnly);
    ASSERT_TRUE(reader);
    for (const StoredNode& node : made) EXPECT_EQ(reader->node(node.level, node.index), node.hash);
    EXPECT_EQ(reader->entryAt(99)->value().sha256, toLowerHex(leafOf(99)));
  }
}

// Nodes numbered without gaps share pages with the others of their batch;
// a gap or a clash in the numbering would show here.
TEST_F(StoreTest, NewDatabasesNumberNodesInTheOrderTheTreeMakesThem) {
  auto store = open();
  ASSERT_TRUE(store);
  TreeFrontier tree;
  const auto made = growTree(*store, tree, 1000, 13);
  store.reset();
  EXPECT_EQ(queryNumber(path_, "PRAGMA user_version"), 1);
  EXPECT_EQ(queryNumber(path_, "SELECT min(id) FROM nodes"), 0);
  EXPECT_EQ(queryNumber(path_, "SELECT max(id) FROM nodes"), std::int64_t(made.size()) - 1);
  EXPECT_EQ(queryNumber(path_, "SELECT count(*) FROM nodes"), std::int64_t(made.size()));
}

TEST_F(StoreTest, RefusesAFormItDoesNotKnow) {
  { ASSERT_TRUE(open()); }
  runSql(path_, "PRAGMA user_version=2");
  for (const auto mode : {Store::Mode::readOnly, Store::Mode::readWrite}) {
    const auto store = Store::open(path_, mode);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("nieznana wersja bazy 2"), std::string::npos) << store.error();
  }
}

TEST_F(StoreTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
  for (const std::string content : {"", "not a database", "SQLite format 3"}) {
    {
      std::ofstream file(path_, std::ios::binary | std::ios::trunc);
      file << content;
    }
    const auto store = Store::open(path_, Store::Mode::create);
    ASSERT_FALSE(store) << "content " << content;
    EXPECT_NE(store.error().find("już istnieje"), std::string::npos) << store.error();
    EXPECT_EQ(fileBytes(path_), content);
  }
  std::filesystem::remove(path_);
  // A live database too: its contents stay.
  {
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

// The database file alone, as a copy without -wal and -shm: what it holds.
std::optional<std::uint64_t> newestInFileAlone(const std::string& path, const std::string& alone) {
  std::filesystem::copy_file(path, alone);
  auto store = Store::open(alone, Store::Mode::readOnly);
  if (!store) return std::nullopt;
  const auto latest = (*store)->latestCheckpoint();
  if (!latest || !*latest) return std::nullopt;
  return (*latest)->size;
}

TEST_F(StoreTest, FoldingLeavesTheWholeDatabaseInItsFile) {
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->commit({.entries = {entry(0, 'a')}, .nodes = {}, .checkpoint = {1, "1\n"}}));
  auto reader = open(Store::Mode::readOnly);  // open, as serve's readers are, and idle
  ASSERT_TRUE(reader);
  EXPECT_EQ(newestInFileAlone(path_, directory_ + "/before.db"), std::nullopt);
  ASSERT_TRUE(foldWalAtStop(path_));
  EXPECT_EQ(newestInFileAlone(path_, directory_ + "/after.db"), 1u);
  EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);
}

TEST_F(StoreTest, CopiesOneCommittedStateIntoANewFileOnly) {
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->commit({.entries = {entry(0, 'a')}, .nodes = {}, .checkpoint = {1, "1\n"}}));
  auto reader = open(Store::Mode::readOnly);
  ASSERT_TRUE(reader);
  const std::string copy = directory_ + "/copy.db";
  ASSERT_TRUE(reader->copyTo(copy));
  // Whole in the one file, with nothing beside it.
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  EXPECT_EQ(newestInFileAlone(copy, directory_ + "/alone.db"), 1u);

  const std::string before = fileBytes(copy);
  const auto again = reader->copyTo(copy);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("już istnieje"), std::string::npos) << again.error();
  EXPECT_EQ(fileBytes(copy), before);
  const auto nowhere = reader->copyTo(directory_ + "/no/such/folder/copy.db");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().find("no/such/folder"), std::string::npos) << nowhere.error();
}

TEST_F(StoreTest, ReadWriteNeverCreatesADatabase) {
  const auto missing = Store::open(path_, Store::Mode::readWrite);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("tq-collect init"), std::string::npos) << missing.error();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // An empty file would be an empty SQLite database: not a log.
  { std::ofstream file(path_); }
  EXPECT_FALSE(Store::open(path_, Store::Mode::readWrite));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

// Cosigned notes as serve and a mirror keep them: a log's checkpoint of
// each size with its witnesses' lines.
class CosignedStoreTest : public StoreTest {
 protected:
  const NoteSigner log = *generateSigner("tq.example/log");
  const Cosigner a = *generateCosigner("witness.example/a");
  const Cosigner b = *generateCosigner("witness.example/b");
  const CheckpointSigners signers{log.verifier, {a.verifier, b.verifier}, 1};

  static std::string text(std::uint64_t size, char root = 'A') {
    return "tq.example/log\n" + std::to_string(size) + "\n" + std::string(43, root) + "=\n";
  }
  std::string note(std::uint64_t size, char root = 'A') const {
    return signNote(text(size, root), log);
  }
  std::string line(const Cosigner& witness, std::uint64_t size, std::uint64_t time) const {
    return cosign(text(size), time, witness);
  }
};

// The checkpoints a quorum cosigned: the newest by size for a restart, all
// by size for the deadline's proof, and of one size each witness's
// earliest line (its time says how early the log held those entries), not
// one cosigned again later.
TEST_F(CosignedStoreTest, KeepsTheEarliestCosignedNoteOfEachSize) {
  auto store = open();
  EXPECT_FALSE(*store->latestCosigned());
  const std::string seven = note(7) + line(a, 7, 10);
  ASSERT_TRUE(store->keepCosigned(7, seven, signers));
  ASSERT_TRUE(store->keepCosigned(3, note(3), signers));
  EXPECT_EQ((*store->latestCosigned())->note, seven);
  EXPECT_EQ(store->keepCosigned(7, note(7) + line(a, 7, 3600), signers), 1u);
  const auto reader = open(Store::Mode::readOnly);
  const auto kept = reader->latestCosigned();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->size, 7u);
  EXPECT_EQ((*kept)->note, seven);
  const auto all = reader->allCosigned();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].size, 3u);
  EXPECT_EQ((*all)[1].note, seven);
  // An earlier valid line of the witness takes the later one's place.
  EXPECT_EQ(store->keepCosigned(7, note(7) + line(a, 7, 5), signers), 1u);
  EXPECT_EQ((*reader->latestCosigned())->note, note(7) + line(a, 7, 5));
  // What the log did not sign is refused, and nothing of its page is kept.
  const auto unsigned_ = store->keepCosigned(
      std::vector<StoredCheckpoint>{{9, note(9), 0}, {10, "ten\n", 0}}, signers);
  ASSERT_FALSE(unsigned_);
  EXPECT_NE(unsigned_.error().find("kontrasygnowany punkt kontrolny 10"), std::string::npos)
      << unsigned_.error();
  EXPECT_EQ(*reader->newestCosignedSizes(5), (std::vector<std::uint64_t>{7, 3}));

  // A database an earlier tq-collect wrote has no such table: read-only,
  // there is nothing kept; opened for writing, the table is made.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "DROP TABLE cosigned", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  const auto older = open(Store::Mode::readOnly);
  const auto none = older->latestCosigned();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  const auto noneAtAll = older->allCosigned();
  ASSERT_TRUE(noneAtAll) << noneAtAll.error();
  EXPECT_TRUE(noneAtAll->empty());
  const auto nonePaged = older->cosignedRange(0, 10);
  ASSERT_TRUE(nonePaged) << nonePaged.error();
  EXPECT_TRUE(nonePaged->empty());
  const auto writer = open(Store::Mode::readWrite);
  EXPECT_TRUE(writer->keepCosigned(9, note(9), signers));
}

// A later note of a kept size adds the lines of witnesses the kept one
// lacks (a witness that cosigned after the quorum), in one transaction with
// the rest of a page; a bad line or one of a witness not listed is dropped.
TEST_F(CosignedStoreTest, AKeptCosignedNoteGainsTheLinesItLacks) {
  const std::string lineA = line(a, 7, 100), lineB = line(b, 7, 101);
  const std::string otherOfA =
      formatSignatureLine(a.verifier.name, a.verifier.keyID, std::vector<std::uint8_t>(72, 9));
  const std::string stranger = line(*generateCosigner("witness.example/c"), 7, 99);
  auto store = open();
  EXPECT_EQ(store->keepCosigned(7, note(7) + lineA, signers), 0u);
  EXPECT_EQ(store->keepCosigned(7, note(7) + otherOfA + lineB + stranger, signers), 2u);
  EXPECT_EQ(store->keepCosigned(7, note(7), signers), 0u);
  EXPECT_EQ(store->keepCosigned(
                std::vector<StoredCheckpoint>{
                    {7, note(7) + lineB, 0}, {7, note(7) + lineA + otherOfA, 0}, {8, note(8), 0}},
                signers),
            1u);
  const auto reader = open(Store::Mode::readOnly);
  const auto kept = reader->cosignedRange(7, 2);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].note, note(7) + lineA + lineB);
  EXPECT_EQ((*kept)[1].note, note(8));
  EXPECT_EQ(*reader->newestCosignedSizes(5), (std::vector<std::uint64_t>{8, 7}));
  EXPECT_EQ(*reader->newestCosignedSizes(1), std::vector<std::uint64_t>{8});
}

// The pages /cosigned serves, and a mirror keeping a page at once: sizes
// from the first asked for, in order, at most as many as asked; of a size
// already kept, a note of another text changes nothing.
TEST_F(CosignedStoreTest, PagesTheCosignedNotesBySize) {
  auto store = open();
  ASSERT_TRUE(store->keepCosigned(7, note(7), signers));
  ASSERT_TRUE(store->keepCosigned(
      std::vector<StoredCheckpoint>{
          {12, note(12), 0}, {3, note(3), 0}, {7, note(7, 'B'), 0}, {9, note(9), 0}},
      signers));
  const auto sizes = [&](std::uint64_t from, std::size_t count) {
    std::vector<std::uint64_t> got;
    const auto page = store->cosignedRange(from, count);
    EXPECT_TRUE(page) << page.error();
    if (page)
      for (const StoredCheckpoint& kept : *page) got.push_back(kept.size);
    return got;
  };
  const struct {
    std::uint64_t from;
    std::size_t count;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {0, 2, {3, 7}}, {4, 2, {7, 9}}, {7, 10, {7, 9, 12}}, {8, 1, {9}},
      {13, 5, {}},    {0, 0, {}},     {UINT64_MAX, 1, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sizes(c.from, c.count), c.sizes) << "from " << c.from << ", " << c.count;
  EXPECT_EQ((*store->cosignedRange(7, 1))[0].note, note(7));
}

// One writing process per database: the second lock on it is refused, by
// name, until the first is gone; a missing database needs none.
TEST_F(StoreTest, OneLockPerDatabase) {
  EXPECT_TRUE(DatabaseLock::take(path_));
  open();
  std::optional<DatabaseLock> first;
  {
    auto taken = DatabaseLock::take(path_);
    ASSERT_TRUE(taken) << taken.error();
    first.emplace(std::move(*taken));
  }
  const auto second = DatabaseLock::take(path_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("zablokowana"), std::string::npos) << second.error();
  EXPECT_NE(second.error().find(path_), std::string::npos) << second.error();
  first.reset();
  EXPECT_TRUE(DatabaseLock::take(path_));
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
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "tq-no-shm";
    vfs.pAppData = this;
    vfs.xOpen = [](sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags,
                   int* outFlags) {
      auto* outer = static_cast<NoSharedMemoryVfs*>(self->pAppData);
      const int opened = outer->base->xOpen(outer->base, name, file, flags, outFlags);
      if (opened == SQLITE_OK && file->pMethods) {
        outer->methods = *file->pMethods;
        outer->methods.iVersion = 1;  // no xShmMap and the rest
        file->pMethods = &outer->methods;
      }
      return opened;
    };
    sqlite3_vfs_register(&vfs, 1);
  }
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
    const NoSharedMemoryVfs noSharedMemory;
    const auto store = Store::open(path_, Store::Mode::create);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("WAL"), std::string::npos) << store.error();
    EXPECT_FALSE(std::filesystem::exists(path_));  // the half-made file went
  }
  EXPECT_TRUE(open());  // the default VFS can
}

}  // namespace
