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
      {"a bad line beside a valid one is passed over", {{0, 50}, {1, -1}, {1, 60}}, 2, 60},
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
                                     cosignedNote(log_, text, by_, {{0, time0}, {1, time1}}),
                                     {log_.verifier, keys(by_), 2}));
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
// ones whose root the stored tree does not have, do not count. A time that
// goes back is the witness's fault: it makes nothing earlier.
TEST_F(WitnessedTimesTest, EarliestCoveringCheckpoint) {
  const std::string first = append();
  keep(checkpointText(), 100, 101);  // size 1: quorum at 101
  const std::string second = append();
  const std::string third = append();
  keep(checkpointText(), 95, 99);  // size 3: both clocks went back, neither counts
  const std::string fourth = append();
  keep(checkpointText(), 200, 201);  // size 4: still unreliable, both
  append();
  // Size 5, signed by the log but with another root than the stored tree's.
  const auto forged = formatCheckpoint({log_.verifier.name, 5, leafHash("not the stored tree")});
  keep(forged, 10, 10);

  EXPECT_EQ(earliest(0, first), 101);
  EXPECT_EQ(earliest(1, second), std::nullopt);
  EXPECT_EQ(earliest(2, third), std::nullopt);
  EXPECT_EQ(earliest(3, fourth), std::nullopt);
  EXPECT_EQ(earliest(4, "any"), std::nullopt);  // only the forged root covers it
  // A receipt text other than the stored leaf is not in the cosigned tree.
  const CheckpointSigners signers{log_.verifier, keys(by_), 2};
  const auto times = WitnessedTimes::load(*store_, signers);
  ASSERT_TRUE(times);
  EXPECT_FALSE(times->earliest(*store_, 0, second));
  EXPECT_EQ(times->clockSteps(), (std::vector<ClockStep>{{0, 3, 95, 1, 100}, {1, 3, 99, 1, 101}}));
}

// Each witness's times along the kept notes: from the size where one goes
// back, that witness counts no more, and the step names both sizes.
TEST(WitnessClocks, AWitnessWhoseTimeGoesBackCountsNoMore) {
  const auto log = *generateSigner("test.example/log");
  const auto by = witnesses(3);
  constexpr std::int64_t tenYears = 10LL * 365 * 24 * 3600;
  using Lines = std::vector<std::pair<int, std::int64_t>>;
  using Counted = std::vector<std::optional<std::uint64_t>>;
  const struct {
    const char* what;
    std::vector<Lines> notes;  // at sizes 1, 2, 3, ...
    std::vector<Counted> counted;
    std::vector<ClockStep> steps;
  } cases[] = {
      {"times rising or equal",
       {{{0, 100}, {1, 100}}, {{0, 100}, {1, 120}}},
       {{100, 100, {}}, {100, 120, {}}},
       {}},
      {"one back, the others go on",
       {{{0, 100}, {1, 100}, {2, 100}}, {{0, 110}, {1, 90}, {2, 110}}, {{0, 120}, {1, 500}}},
       {{100, 100, 100}, {110, {}, 110}, {120, {}, {}}},
       {{1, 2, 90, 1, 100}}},
      {"ten years ahead once, then honest",
       {{{0, 100 + tenYears}, {1, 100}}, {{0, 105}, {1, 105}}, {{0, 106}, {1, 106}}},
       {{100 + tenYears, 100, {}}, {{}, 105, {}}, {{}, 106, {}}},
       {{0, 2, 105, 1, 100 + tenYears}}},
      {"the earlier size is where the latest time was",
       {{{0, 500}}, {{1, 7}}, {{0, 400}}},
       {{500, {}, {}}, {{}, 7, {}}, {{}, {}, {}}},
       {{0, 3, 400, 1, 500}}},
      {"a bad line is no time",
       {{{0, 500}}, {{0, -1}, {0, 600}}},
       {{500, {}, {}}, {600, {}, {}}},
       {}},
  };
  for (const auto& c : cases) {
    WitnessClocks clocks(keys(by));
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      const std::string text = formatCheckpoint({log.verifier.name, i + 1, TreeFrontier().root()});
      EXPECT_EQ(clocks.counted(cosignedNote(log, text, by, c.notes[i]), i + 1), c.counted[i])
          << c.what << ", size " << i + 1;
    }
    EXPECT_EQ(clocks.steps(), c.steps) << c.what;
  }
  const std::string said = clockStepText({0, 2, 105, 1, 100 + tenYears}, keys(by));
  EXPECT_NE(said.find("Świadek w0 jest niewiarygodny od rozmiaru 2: przy tym rozmiarze podał czas "
                      "105 (1970-01-01 00:01:45 UTC), wcześniejszy niż"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("przy rozmiarze 1. Jego kontrasygnat od rozmiaru 2 nie liczę."),
            std::string::npos)
      << said;
}

}  // namespace
