#include "check/witnessed_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "log/checkpoint.h"
#include "log/receipt.h"

namespace {

using namespace std::chrono_literals;

std::vector<Cosigner> witnesses(int count) {
  std::vector<Cosigner> made;
  for (int i = 0; i < count; ++i) made.push_back(*generateCosigner("w" + std::to_string(i)));
  return made;
}

std::vector<CosignatureVerifier> keys(const std::vector<Cosigner>& cosigners) {
  std::vector<CosignatureVerifier> out;
  for (const Cosigner& c : cosigners) out.push_back(c.verifier);
  return out;
}

// A checkpoint note signed by the log, with a cosignature line per
// (witness, time); a negative time stands for a line whose signature is bad.
std::string cosignedNote(const NoteSigner& log, const std::string& checkpointText,
                         const std::vector<Cosigner>& by,
                         const std::vector<std::pair<int, std::int64_t>>& lines) {
  std::string note = signNote(checkpointText, log);
  for (const auto& [witness, time] : lines) {
    std::string line = cosign(checkpointText, time < 0 ? 1 : time, by[witness]);
    if (time < 0) line[line.size() - 3] = line[line.size() - 3] == 'A' ? 'B' : 'A';
    note += line;
  }
  return note;
}

TEST(QuorumTime, TheQuorumthWitnessEarliestValidLineCounts) {
  const auto log = *generateSigner("test.example/log");
  const auto by = witnesses(3);
  const std::string text = formatCheckpoint({log.verifier.name, 1, TreeFrontier().root()});
  const struct {
    const char* what;
    std::vector<std::pair<int, std::int64_t>> lines;
    std::size_t quorum;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"two of three", {{0, 50}, {1, 90}, {2, 70}}, 2, 70},
      {"all three", {{0, 50}, {1, 90}, {2, 70}}, 3, 90},
      {"one is enough", {{1, 90}, {2, 70}}, 1, 70},
      {"too few", {{0, 50}}, 2, std::nullopt},
      {"a witness twice counts once, at its earliest", {{0, 50}, {0, 40}}, 2, std::nullopt},
      {"earliest of a witness's lines", {{0, 80}, {0, 40}, {1, 60}}, 2, 60},
      {"a bad line is no cosignature", {{0, 50}, {1, -1}}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto time = quorumTime(cosignedNote(log, text, by, c.lines), keys(by), c.quorum);
    ASSERT_EQ(time.has_value(), c.expected.has_value()) << c.what;
    if (time) {
      EXPECT_EQ(time->time_since_epoch().count(), *c.expected) << c.what;
    }
  }
}

TEST(QuorumTime, OneKeyUnderTwoNamesCountsOnce) {
  // Witness 0's key listed again as witness 1's name: its line relabelled
  // verifies under that name, since a cosignature does not sign the name.
  const auto log = *generateSigner("test.example/log");
  std::vector<Cosigner> by = witnesses(3);
  by[1] = by[0];
  by[1].verifier.name = "w0-drugi";
  by[1].verifier.keyID = keyIDFor("w0-drugi", cosignatureKeyType, by[0].verifier.publicKey);
  const std::string text = formatCheckpoint({log.verifier.name, 1, TreeFrontier().root()});
  const std::string note = cosignedNote(log, text, by, {{0, 50}, {1, 50}, {2, 70}});
  EXPECT_FALSE(quorumTime(note, {by[0].verifier, by[1].verifier}, 2).has_value());
  const auto withThird = quorumTime(note, keys(by), 2);
  ASSERT_TRUE(withThird.has_value());
  EXPECT_EQ(withThird->time_since_epoch().count(), 70);
}

class WitnessedTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-witnessed-XXXXXX";
    directory_ = mkdtemp(pattern);
    store_ = std::move(*Store::open(directory_ + "/log.db", Store::Mode::create));
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Appends one entry and returns its receipt's text (the leaf data).
  std::string append() {
    const Registration registration{tree_.size(), sys_seconds(1000s), std::string(64, 'a')};
    std::string text = receiptText(registration, log_.verifier.name);
    Batch batch;
    batch.nodes = tree_.append(leafHash(text));
    batch.entries.push_back({registration.index, registration.sha256, 1000, signNote(text, log_)});
    batch.checkpoint = {tree_.size(), checkpointText()};
    EXPECT_TRUE(store_->commit(batch));
    return text;
  }
  std::string checkpointText() const {
    return formatCheckpoint({log_.verifier.name, tree_.size(), tree_.root()});
  }
  void keep(std::string text, std::int64_t time0, std::int64_t time1) {
    const auto checkpoint = parseCheckpoint(text);
    ASSERT_TRUE(store_->keepCosigned(checkpoint->size,
                                     cosignedNote(log_, text, by_, {{0, time0}, {1, time1}})));
  }
  std::optional<std::int64_t> earliest(std::uint64_t index, const std::string& leaf) {
    const CheckpointSigners signers{log_.verifier, keys(by_), 2};
    auto times = WitnessedTimes::load(*store_, signers);
    EXPECT_TRUE(times);
    const auto seen = times->earliest(*store_, index, leaf);
    EXPECT_TRUE(seen) << seen.error();
    if (!seen || !*seen) return std::nullopt;
    return (*seen)->time_since_epoch().count();
  }

  std::string directory_;
  std::unique_ptr<Store> store_;
  NoteSigner log_ = *generateSigner("test.example/log");
  std::vector<Cosigner> by_ = witnesses(2);
  TreeFrontier tree_;
};

// An entry counts as seen when the earliest cosigned checkpoint covering it
// (not merely the first by size) was cosigned; checkpoints before it, and
// ones whose root the stored tree does not have, do not count.
TEST_F(WitnessedTimesTest, EarliestCoveringCheckpoint) {
  const std::string first = append();
  keep(checkpointText(), 100, 101);  // size 1: quorum at 101
  const std::string second = append();
  const std::string third = append();
  keep(checkpointText(), 95, 99);  // size 3: quorum at 99 (a witness clock is off)
  append();
  // Size 4, signed by the log but with another root than the stored tree's.
  const auto forged = formatCheckpoint({log_.verifier.name, 4, leafHash("not the stored tree")});
  keep(forged, 10, 10);

  EXPECT_EQ(earliest(0, first), 99);
  EXPECT_EQ(earliest(1, second), 99);
  EXPECT_EQ(earliest(2, third), 99);
  EXPECT_EQ(earliest(3, "any"), std::nullopt);  // only the forged root covers it
  // A receipt text other than the stored leaf is not in the cosigned tree.
  const CheckpointSigners signers{log_.verifier, keys(by_), 2};
  const auto times = WitnessedTimes::load(*store_, signers);
  ASSERT_TRUE(times);
  EXPECT_FALSE(times->earliest(*store_, 1, first));
}

}  // namespace
