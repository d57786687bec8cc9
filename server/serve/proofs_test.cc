#include "serve/proofs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "hex.h"
#include "log/checkpoint.h"
#include "log/note.h"

namespace {

// A log of three entries whose newest checkpoint (size 3) is committed while
// the one the log has published is still size 2.
class PublishedProofs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-proofs-XXXXXX";
    directory_ = mkdtemp(pattern);
    const std::string path = directory_ + "/log.db";
    auto writer = Store::open(path, Store::Mode::create);
    ASSERT_TRUE(writer) << writer.error();
    TreeFrontier tree;
    ASSERT_TRUE((*writer)->commit({.entries = {}, .nodes = {}, .checkpoint = {0, note(tree), 0}}));
    for (std::uint64_t i = 0; i < 3; ++i) {
      const std::string leaf = "entry " + std::to_string(i) + "\n";
      const auto nodes = tree.append(leafHash(leaf));
      ASSERT_TRUE((*writer)->commit({.entries = {{i, checksum(i), 0, leaf + "\n— sig\n"}},
                                     .nodes = nodes,
                                     .checkpoint = {tree.size(), note(tree), 0}}));
      if (tree.size() == 2) published_ = std::make_shared<const std::string>(note(tree));
    }
    auto reader = Store::open(path, Store::Mode::readOnly);
    ASSERT_TRUE(reader);
    proofs_ = std::make_unique<ProofReader>(std::move(*reader));
  }
  void TearDown() override {
    proofs_.reset();
    std::filesystem::remove_all(directory_);
  }

  static std::string checksum(std::uint64_t i) { return std::string(63, 'a') + char('0' + i); }
  static std::string note(const TreeFrontier& tree) {
    return formatCheckpoint({"log", tree.size(), tree.root()});
  }
  std::uint64_t proofSize(std::uint64_t i,
                          ProofReader::Against against = ProofReader::Against::published) {
    const auto proof = proofs_->proofFor(checksum(i), against);
    EXPECT_TRUE(proof && proof->proof);
    const auto parsed = parseTlogProof(*proof->proof);
    EXPECT_TRUE(parsed);
    return parseCheckpoint(noteText(parsed->checkpointNote))->size;
  }

  std::string directory_;
  std::shared_ptr<const std::string> published_;
  std::unique_ptr<ProofReader> proofs_;
};

TEST_F(PublishedProofs, NothingBeyondThePublishedCheckpoint) {
  EXPECT_EQ(proofSize(0), 3u);  // the database's newest, before following
  proofs_->followPublished([this] { return published_; });
  EXPECT_EQ(proofSize(0), 2u);
  EXPECT_EQ(proofSize(1), 2u);
  const auto unpublished = proofs_->proofFor(checksum(2));
  ASSERT_TRUE(unpublished);
  EXPECT_FALSE(unpublished->proof);
  EXPECT_TRUE(unpublished->unpublished);
  const auto unknown = proofs_->proofFor(std::string(64, 'f'));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->proof);
  EXPECT_FALSE(unknown->unpublished);
}

// The proof that says when witnesses saw an entry is against the smallest
// kept cosigned tree that holds it, and never past the published one.
TEST_F(PublishedProofs, EarliestCosignedHoldsTheEntryAndIsPublished) {
  auto writer = Store::open(directory_ + "/log.db", Store::Mode::readWrite);
  ASSERT_TRUE(writer) << writer.error();
  const NoteSigner log = *generateSigner("log");
  for (const std::uint64_t size : {1, 3}) {
    auto tree = TreeFrontier::load(**writer, size);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_TRUE((*writer)->keepCosigned(size, signNote(note(*tree), log), {log.verifier, {}, 0}));
  }
  constexpr auto earliest = ProofReader::Against::earliestCosigned;
  EXPECT_EQ(proofSize(0, earliest), 1u);
  EXPECT_EQ(proofSize(1, earliest), 3u);
  EXPECT_EQ(proofSize(2, earliest), 3u);
  proofs_->followPublished([this] { return published_; });
  EXPECT_EQ(proofSize(0, earliest), 1u);
  EXPECT_EQ(proofSize(1, earliest), 2u);  // the kept size 3 is not published yet
  EXPECT_EQ(proofSize(1), 2u);
  const auto unpublished = proofs_->proofFor(checksum(2), earliest);
  ASSERT_TRUE(unpublished);
  EXPECT_TRUE(unpublished->unpublished);

  // Each proof's path leads to its checkpoint's root.
  const auto proof = proofs_->proofFor(checksum(0), earliest);
  ASSERT_TRUE(proof && proof->proof);
  const auto parsed = parseTlogProof(*proof->proof);
  ASSERT_TRUE(parsed);
  const auto checkpoint = parseCheckpoint(noteText(parsed->checkpointNote));
  ASSERT_TRUE(checkpoint);
  EXPECT_TRUE(verifyInclusion(leafHash(*parsed->extra), 0, checkpoint->size, parsed->path,
                              checkpoint->root));
}

// A checkpoint committed and published while a proof or a tile is being
// read: under load this happens between any two steps. The reader takes
// the published checkpoint before its snapshot, which then holds its tree.
TEST_F(PublishedProofs, ACheckpointPublishedDuringTheReadIsInTheSnapshot) {
  auto writer = Store::open(directory_ + "/log.db", Store::Mode::readWrite);
  ASSERT_TRUE(writer) << writer.error();
  auto tree = TreeFrontier::load(**writer, 3);
  ASSERT_TRUE(tree) << tree.error();
  std::uint64_t next = 3;
  // Each call publishes one more entry's checkpoint, committed just before.
  proofs_->followPublished([&]() -> std::shared_ptr<const std::string> {
    const std::string leaf = "entry " + std::to_string(next) + "\n";
    const auto nodes = tree->append(leafHash(leaf));
    const auto committed =
        (*writer)->commit({.entries = {{next, checksum(next), 0, leaf + "\n— sig\n"}},
                           .nodes = nodes,
                           .checkpoint = {tree->size(), note(*tree), 0}});
    EXPECT_TRUE(committed) << committed.error();
    ++next;
    return std::make_shared<const std::string>(note(*tree));
  });
  const auto proof = proofs_->proofFor(checksum(0));
  ASSERT_TRUE(proof) << proof.error();
  ASSERT_TRUE(proof->proof);
  EXPECT_EQ(parseCheckpoint(parseTlogProof(*proof->proof)->checkpointNote)->size, 4u);
  const auto tile = proofs_->tile({TileRequest::Kind::hashes, 0, 0, 5});
  ASSERT_TRUE(tile) << tile.error();
  ASSERT_TRUE(*tile);
  EXPECT_EQ((*tile)->size(), 5 * sizeof(MerkleHash));
}

}  // namespace
