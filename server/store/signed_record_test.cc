/*
 * Tests the decision to sign on and the slot files that feed it. Trees built in memory stand in
 * for the store: those with the same prefix extend one another, those with different prefixes are
 * conflicting histories. The fixture signs notes with two keys of one name, writes them through
 * RecordFile in a temporary directory, and damages slots by overwriting the files directly.
 */
#include "store/signed_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// A tree kept in memory, with the nodes a store would hold.
class MemoryTree : public StoredNodes {
 public:
  // Leaves are the prefix and the index, "a0", "a1" and so on, so the "a" tree of 100 is exactly
  // the start of the "a" tree of 200, while a "b" tree shares no leaf with it. Nodes are kept
  // under the level and index that node() looks up.
  explicit MemoryTree(std::string_view prefix, std::uint64_t size) {
    for (std::uint64_t i = 0; i < size; ++i)
      for (const StoredNode& node :
           frontier_.append(leafHash(std::string(prefix) + std::to_string(i))))
        nodes_[{node.level, node.index}] = node.hash;
  }
  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    const auto found = nodes_.find({level, index});
    // checkOne passes this error on as a refusal, so a missing node can never let a tree through.
    if (found == nodes_.end()) return std::unexpected("no node");
    return found->second;
  }
  Checkpoint checkpoint() const { return {"log", frontier_.size(), frontier_.root()}; }

 private:
  TreeFrontier frontier_;
  std::map<std::pair<int, std::uint64_t>, MerkleHash> nodes_;
};

// The record keeps its own size and root, so the temporary trees passed in below need not outlive
// the call.
SignedTree signedTree(const MemoryTree& tree, const char* source) {
  const Checkpoint checkpoint = tree.checkpoint();
  return {checkpoint.size, checkpoint.root, source};
}

TEST(MaySign, OnlyATreeThatExtendsEveryRecord) {
  MemoryTree stored("a", 200);
  const SignedTree empty = signedTree(MemoryTree("a", 0), "empty");
  const SignedTree earlier = signedTree(MemoryTree("a", 100), "earlier");
  const SignedTree same = signedTree(stored, "same");
  const SignedTree later = signedTree(MemoryTree("a", 300), "later");
  const SignedTree otherSame = signedTree(MemoryTree("b", 200), "other, same size");
  const SignedTree otherEarlier = signedTree(MemoryTree("b", 100), "other, smaller");
  const struct {
    const char* what;
    std::vector<SignedTree> records;
    bool allowed;
    const char* named;  // a text the refusal must carry
  } table[] = {
      {"no record", {}, true, ""},
      {"the empty tree", {empty}, true, ""},
      {"an earlier tree of the same log", {earlier}, true, ""},
      {"the same tree", {same}, true, ""},
      {"a larger tree: restored from a backup", {later}, false, "300"},
      {"the same size, another root: a fork", {otherSame}, false, "200"},
      {"a smaller tree of another history", {otherEarlier}, false, "100"},
      {"one good record and one ahead", {earlier, later}, false, "later"},
      {"a size alone, reached", {{150, std::nullopt, "witness"}}, true, ""},
      {"a size alone, ahead", {{201, std::nullopt, "witness"}}, false, "201"},
  };
  for (const auto& row : table) {
    const auto result = checkMaySign(stored, stored.checkpoint(), row.records);
    EXPECT_EQ(result.has_value(), row.allowed) << row.what;
    if (!result) {
      EXPECT_NE(result.error().find(row.named), std::string::npos)
          << row.what << ": " << result.error();
      // Both kinds of refusal in checkOne carry this phrase, but a failed node lookup ("no node")
      // does not, so the check also tells a real refusal from a proof that could not be built.
      EXPECT_NE(result.error().find("w całości"), std::string::npos) << result.error();
    }
  }
  // The refusal names both sizes.
  const auto behind = checkMaySign(stored, stored.checkpoint(), std::vector{later});
  ASSERT_FALSE(behind);
  EXPECT_NE(behind.error().find("200"), std::string::npos);
  EXPECT_NE(behind.error().find("300"), std::string::npos);
}

class RecordSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-record-XXXXXX";
    directory_ = mkdtemp(pattern);
    // The same name twice, so only the keys differ: the tests then show that records are told
    // apart by key and not by log name.
    auto signer = generateSigner("log.example/x");
    auto other = generateSigner("log.example/x");
    ASSERT_TRUE(signer && other);
    signer_ = std::move(*signer);
    other_ = std::move(*other);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string note(const NoteSigner& signer, std::uint64_t size) {
    Checkpoint checkpoint = MemoryTree("a", size).checkpoint();
    // readSlot refuses a checkpoint whose origin is not the verifier's name, so the tree's fixed
    // "log" has to be replaced before signing.
    checkpoint.origin = signer.verifier.name;
    return signNote(formatCheckpoint(checkpoint), signer);
  }
  // Reads through `record`, which also sets the slot its next write goes to. Each root is compared
  // with the "a" tree of that size, so this suits whole slots only: the record standing for a
  // damaged one has no root and would fail here.
  std::vector<std::uint64_t> sizes(RecordFile& record) {
    const auto read = record.read();
    EXPECT_TRUE(read) << read.error();
    std::vector<std::uint64_t> found;
    for (const SignedTree& tree : read.value_or(std::vector<SignedTree>{})) {
      EXPECT_EQ(tree.root, std::optional(MemoryTree("a", tree.size).checkpoint().root));
      found.push_back(tree.size);
    }
    // read() returns the newest first; the expected lists are written in ascending order.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Goes around RecordFile, so the object's choice of next slot stays as it was, and the file
  // holds just these bytes without the block's padding.
  void overwrite(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string directory_;
  NoteSigner signer_, other_;
};

TEST_F(RecordSlots, OnePerKeyBesideTheDatabase) {
  const RecordFile record(directory_ + "/log.db", signer_.verifier);
  EXPECT_EQ(std::filesystem::path(record.path()).parent_path(), directory_);
  // The directory and the key make the path, the database's own name does not: a second database
  // there meets the same record.
  EXPECT_EQ(RecordFile(directory_ + "/other.db", signer_.verifier).path(), record.path());
  EXPECT_NE(RecordFile(directory_ + "/log.db", other_.verifier).path(), record.path());
}

TEST_F(RecordSlots, WritesInTurnAndSurvivesATornWrite) {
  RecordFile record(directory_ + "/log.db", signer_.verifier);
  EXPECT_EQ(sizes(record), std::vector<std::uint64_t>{});
  // What the slots hold after each write: 0 goes to the first, 5 to the second, 6 over the 0 and
  // 40 over the 5. At most the two latest sizes remain.
  const std::vector<std::vector<std::uint64_t>> expected = {{0}, {0, 5}, {5, 6}, {6, 40}};
  const std::uint64_t written[] = {0, 5, 6, 40};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(record.write(note(signer_, written[i])));
    EXPECT_EQ(sizes(record), expected[i]);
  }
  // A fresh reader finds both and writes over the older one.
  RecordFile again(directory_ + "/log.db", signer_.verifier);
  EXPECT_EQ(sizes(again), (std::vector<std::uint64_t>{6, 40}));
  ASSERT_TRUE(again.write(note(signer_, 41)));
  EXPECT_EQ(sizes(again), (std::vector<std::uint64_t>{40, 41}));

  // Slots took 0, 5, 6, 40 in turn, so 41 went to the first one. Torn by a
  // crash, it leaves the other's record and stands for a larger tree, which
  // the database committed before the write began.
  overwrite(record.path(), note(signer_, 41).substr(0, 50));
  // The first slot no longer verifies and the second holds 40, so the result is that record
  // followed by one of 40 + 1 without a root.
  const auto torn = again.read();
  ASSERT_TRUE(torn) << torn.error();
  ASSERT_EQ(torn->size(), 2u);
  EXPECT_EQ((*torn)[0].size, 40u);
  EXPECT_EQ((*torn)[1].size, 41u);
  EXPECT_FALSE((*torn)[1].root);
  // The tree of 41 extends the recorded 40 and reaches the rootless 41, so it may sign. The tree
  // of 40 matches its own record but falls short of 41, as a restored backup would.
  MemoryTree committed("a", 41), restored("a", 40);
  EXPECT_TRUE(checkMaySign(committed, committed.checkpoint(), *torn));
  EXPECT_FALSE(checkMaySign(restored, restored.checkpoint(), *torn));
  // The next write goes over the torn slot.
  ASSERT_TRUE(again.write(note(signer_, 41)));
  EXPECT_EQ(sizes(again), (std::vector<std::uint64_t>{40, 41}));
  // Both unreadable, or another key's records: no record to go by.
  overwrite(record.path() + ".1", "garbage\n");
  overwrite(record.path(), "garbage\n");
  EXPECT_FALSE(again.read());
  // These notes are properly signed and carry the right origin, but by the other key, so both
  // slots count as damaged.
  overwrite(record.path(), note(other_, 50));
  overwrite(record.path() + ".1", note(other_, 51));
  EXPECT_FALSE(again.read());
}

// The very first write torn by a crash left no record: its tree is in the
// database, whatever it was, so the log starts and writes the slot again.
TEST_F(RecordSlots, AFirstWriteTornLeavesNoRecord) {
  RecordFile record(directory_ + "/log.db", signer_.verifier);
  // Three shapes of a torn first write: a file with no data, a block of NULs only, and a note cut
  // off before its signature.
  for (const std::string& torn :
       {std::string(), std::string(4096, '\0'), note(signer_, 3).substr(0, 40)}) {
    overwrite(record.path(), torn);
    // A new object for each shape, as after a restart.
    const auto read = RecordFile(directory_ + "/log.db", signer_.verifier).read();
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->empty());
  }
  RecordFile again(directory_ + "/log.db", signer_.verifier);
  // With the first slot damaged and the second absent there is no whole record, so the next slot
  // stays the first.
  ASSERT_TRUE(again.read());
  ASSERT_TRUE(again.write(note(signer_, 3)));
  EXPECT_EQ(sizes(again), std::vector<std::uint64_t>{3});
  // No second file shows that the write went over the torn slot.
  EXPECT_FALSE(std::filesystem::exists(record.path() + ".1"));
}

// Sizes a witness reported were once kept beside the record; nobody signed
// them, so a file of them left by an earlier tq-collect is not read.
TEST_F(RecordSlots, AnOldFileOfWitnessedSizesIsNotTrusted) {
  RecordFile record(directory_ + "/log.db", signer_.verifier);
  ASSERT_TRUE(record.write(note(signer_, 10)));
  // read() opens only the path and the path with ".1", so this file is not looked at; if it were,
  // 999999999 would make the log look far behind.
  overwrite(record.path() + ".witnessed", "999999999 witness.example/w1\n");
  EXPECT_EQ(sizes(record), std::vector<std::uint64_t>{10});
}

}  // namespace
