/*
 * Runs mirrorStep() between two real stores in a temporary directory and checks what it takes,
 * what it refuses and whom it blames. The fixture is itself the log's source: get() answers from
 * log_ through served() and then passes the body through `alter`, which a test replaces to play
 * the proxy. A test grows the log, lets a step copy it, sets `alter`, steps again and looks at the
 * kind of problem and at the copy's size. The tests of openCosignedCheckpoint() and
 * sweepBundlesPerStep() need no stores.
 */
#include "mirror/mirror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/checkpoint.h"
#include "log/cosigned_page.h"
#include "log/receipt.h"
#include "log/tile_format.h"
#include "mirror/sweep.h"
#include "serve/tiles.h"

namespace {

constexpr std::string_view checkpointText =
    "zgloszenia.example/34\n700\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";

// `stranger` has the log's name and another key, so what it signs can be told from the log's only
// by checking the signature.
struct Keys {
  NoteSigner log = *generateSigner("zgloszenia.example/34");
  NoteSigner stranger = *generateSigner("zgloszenia.example/34");
  Cosigner a = *generateCosigner("witness.example/a");
  Cosigner b = *generateCosigner("witness.example/b");
};

// Which witnesses a mirror asks for, and what it then accepts.
TEST(MirroredCheckpoint, NeedsTheLogsSignatureAndTheQuorumOfCosignatures) {
  const Keys keys;
  const std::string logSigned = signNote(checkpointText, keys.log);
  const std::string byA = cosign(checkpointText, 1795219000, keys.a);
  const std::string byB = cosign(checkpointText, 1795219001, keys.b);
  std::string forgedB = byB;
  // Another base64 digit inside the signature: a flipped bit could make a
  // character that is no base64 at all, and the note merely malformed.
  char& digit = forgedB[forgedB.size() - 6];
  digit = digit == 'A' ? 'B' : 'A';
  const std::vector both{keys.a.verifier, keys.b.verifier};
  // The quorum counts good cosignatures and passes over bad ones: a good one by A beside a forged
  // one by B meets a quorum of 1 but not of 2. The log's own signature is needed besides, so two
  // good cosignatures do not make up for a stranger's.
  const struct {
    const char* what;
    std::string note;
    std::vector<CosignatureVerifier> witnesses;
    std::size_t quorum;
    bool accepted;
  } cases[] = {
      {"no witnesses asked", logSigned, {}, 0, true},
      {"both cosigned, both needed", logSigned + byA + byB, both, 2, true},
      {"one cosigned, both needed", logSigned + byA, both, 2, false},
      {"one cosigned, one needed", logSigned + byB, both, 1, true},
      {"none cosigned, one needed", logSigned, both, 1, false},
      {"a forged cosignature does not count", logSigned + byA + forgedB, both, 2, false},
      {"a forged one beside a good one, one needed", logSigned + forgedB + byA, both, 1, true},
      {"cosigned, but not by the log's key", signNote(checkpointText, keys.stranger) + byA + byB,
       both, 2, false},
  };
  for (const auto& c : cases) {
    const auto opened =
        openCosignedCheckpoint(c.note, CheckpointSigners{keys.log.verifier, c.witnesses, c.quorum});
    EXPECT_EQ(opened.has_value(), c.accepted) << c.what << (opened ? "" : ": " + opened.error());
    if (opened) {
      EXPECT_EQ(*opened, checkpointText) << c.what;
    }
  }
}

// A log that signs a checkpoint every few entries, served as `serve` serves
// it, through a proxy (`alter`) without the log's key; and a copy of it.
class MirrorStepTest : public ::testing::Test, public LogSource {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-mirror-step-XXXXXX";
    directory_ = mkdtemp(pattern);
    auto log = Store::open(directory_ + "/log.db", Store::Mode::create);
    auto copy = Store::open(directory_ + "/copy.db", Store::Mode::create);
    ASSERT_TRUE(log && copy);
    log_ = std::move(*log);
    copy_ = std::move(*copy);
    // An empty log already has a signed checkpoint, of size 0; served() answers 503 as long as the
    // store has none.
    ASSERT_TRUE(log_->commit({{}, {}, {0, checkpointNote(), 0}}));
  }
  void TearDown() override {
    // Both stores are closed before their files are removed.
    log_.reset();
    copy_.reset();
    std::filesystem::remove_all(directory_);
  }

  // Failures pass by `alter`: the proxy changes only bodies the log did serve.
  std::expected<std::string, FetchFailure> get(std::string_view path) override {
    auto body = served(path);
    if (!body) return body;
    return alter(path, *body);
  }
  const std::string& url() const override { return url_; }

  std::expected<std::string, FetchFailure> served(std::string_view path) {
    const auto newest = log_->latestCheckpoint();
    if (!newest || !*newest) return std::unexpected(FetchFailure{503, "brak"});
    if (path == "/checkpoint") return (*newest)->note;
    if (const auto from = parseCosignedPagePath(path)) return *readCosignedPage(*log_, *from);
    const auto tile = parseTileUrlPath(path);
    if (!tile) return std::unexpected(FetchFailure{404, std::string(path)});
    const auto body = readTile(*log_, *tile, (*newest)->size);
    if (!body || !*body) return std::unexpected(FetchFailure{404, std::string(path)});
    return **body;
  }

  // Entries up to `size`, a checkpoint after every `every`.
  void grow(std::uint64_t size, std::uint64_t every = 7) {
    while (tree_.size() < size) {
      Batch batch;
      // A batch stops at `size` too, so the last may be shorter: from 0 to 300 by 7 makes 42
      // batches up to 294 and one of 6, and the newest checkpoint is exactly 300.
      while (tree_.size() < size && batch.entries.size() < every) {
        const std::uint64_t index = tree_.size();
        std::ostringstream hex;
        // The checksum is index + 1 in hex, padded to 64 digits (entry 300 ends in 12d), so no two
        // entries share one; a checksum in two signed receipts would make this log a liar.
        hex << std::setw(64) << std::setfill('0') << std::hex << index + 1;
        const Registration registration{index, sys_seconds(std::chrono::seconds(1795219000)),
                                        hex.str()};
        const std::string text = receiptText(registration, keys_.log.verifier.name);
        // The tree is built over the receipt's text, while the store keeps the signed note.
        for (const StoredNode& node : tree_.append(leafHash(text))) batch.nodes.push_back(node);
        batch.entries.push_back(
            {index, registration.sha256, 1795219000, signNote(text, keys_.log)});
      }
      // Signed after the batch's last append, so the size and root cover all of it.
      batch.checkpoint = {tree_.size(), checkpointNote(), 0};
      ASSERT_TRUE(log_->commit(batch));
    }
  }
  std::string checkpointNote() const {
    return signNote(formatCheckpoint({keys_.log.verifier.name, tree_.size(), tree_.root()}),
                    keys_.log);
  }

  std::expected<MirrorStep, MirrorProblem> step() {
    // No witnesses and a quorum of 0: the log's signature is enough here.
    return mirrorStep(*copy_, *this, CheckpointSigners{keys_.log.verifier, {}, 0});
  }
  std::uint64_t copySize() {
    const auto newest = copy_->latestCheckpoint();
    return newest && *newest ? (*newest)->size : 0;
  }

  Keys keys_;
  std::string directory_;
  std::string url_ = "http://log.example";
  std::unique_ptr<Store> log_;
  std::unique_ptr<Store> copy_;
  TreeFrontier tree_;
  std::function<std::string(std::string_view, std::string)> alter =
      [](std::string_view, std::string body) { return body; };
};

// A receipt bundle's items changed by `change` (the receipts come first,
// `receipts` of them), lengths and all.
std::string withItems(const std::string& bundle, std::size_t receipts,
                      const std::function<void(std::vector<std::string>&, std::size_t)>& change) {
  auto items = *splitBundle(bundle);
  change(items, receipts);
  std::string changed;
  for (const std::string& item : items) appendBundleItem(changed, item);
  return changed;
}

// Nothing of a bundle whose signed items a proxy repeated, dropped or moved
// is kept, and the step is the log unavailable: not a lie (nothing the log
// signed contradicts itself) and not the copy's fault (exit 1 would stop the
// mirror for good).
TEST_F(MirrorStepTest, ABundleOutOfOrderLeavesTheLogUnavailableAndTheCopyAsItWas) {
  grow(300);
  const auto first = step();
  ASSERT_TRUE(first) << first.error().message;
  // Entries 300 to 599 lie in bundles 1 (256 to 511) and 2 (512 to 599, 88 wide), so the next step
  // has to fetch receipts, which `alter` then spoils.
  grow(600);
  using Items = std::vector<std::string>;
  const struct {
    const char* what;
    std::function<void(Items&, std::size_t)> change;
  } cases[] = {
      {"the last checkpoint repeated", [](Items& i, std::size_t) { i.push_back(i.back()); }},
      {"the first checkpoint repeated",
       [](Items& i, std::size_t r) { i.insert(i.begin() + r, i[r]); }},
      {"every checkpoint a copy of the last",
       [](Items& i, std::size_t r) { std::fill(i.begin() + r, i.end(), i.back()); }},
      {"two checkpoints swapped", [](Items& i, std::size_t r) { std::swap(i[r], i[r + 1]); }},
      {"the first checkpoint moved to the end",
       [](Items& i, std::size_t r) { std::rotate(i.begin() + r, i.begin() + r + 1, i.end()); }},
      {"a checkpoint moved among the receipts",
       [](Items& i, std::size_t r) {
         // Swaps the last receipt with the first checkpoint: the number of items stays right and
         // only their places are wrong.
         std::rotate(i.begin() + r - 1, i.begin() + r, i.begin() + r + 1);
       }},
      {"the first receipt repeated", [](Items& i, std::size_t) { i.insert(i.begin(), i[0]); }},
      {"a receipt dropped", [](Items& i, std::size_t) { i.erase(i.begin() + 100); }},
      {"two receipts swapped", [](Items& i, std::size_t) { std::swap(i[60], i[61]); }},
  };
  for (const auto& c : cases) {
    alter = [&](std::string_view path, std::string body) {
      const auto tile = parseTileUrlPath(path);
      if (!tile || tile->kind != TileRequest::Kind::receipts) return body;
      // A receipts tile's width is the number of its receipts, so the checkpoints begin at that
      // item.
      return withItems(body, tile->width, c.change);
    };
    const auto stepped = step();
    ASSERT_FALSE(stepped) << c.what;
    EXPECT_EQ(stepped.error().kind, MirrorProblem::Kind::unavailable)
        << c.what << ": " << stepped.error().message;
    EXPECT_EQ(copySize(), 300u) << c.what;
  }
  alter = [](std::string_view, std::string body) { return body; };
  // The same copy then takes the honest bundles, so the refused steps left nothing behind that
  // stands in the way.
  const auto honest = step();
  ASSERT_TRUE(honest) << honest.error().message;
  EXPECT_EQ(copySize(), 600u);
}

// Two checkpoints of one size in a bundle, both signed by the log: another
// root is a second tree of that size, a lie; the same tree in other words
// (an extension line) adds nothing and is never kept twice.
TEST_F(MirrorStepTest, ASecondSignedCheckpointOfOneSizeInABundle) {
  grow(300);
  const auto first = step();
  ASSERT_TRUE(first) << first.error().message;
  grow(600);
  const struct {
    const char* what;
    bool otherRoot;
    MirrorProblem::Kind kind;
  } cases[] = {
      {"another root", true, MirrorProblem::Kind::lying},
      {"the same root, an extension line", false, MirrorProblem::Kind::unavailable},
  };
  for (const auto& c : cases) {
    alter = [&](std::string_view path, std::string body) {
      // 600 - 2 * 256 = 88: the last, partial bundle, whose last item is the checkpoint of size
      // 600.
      if (path != "/receipts/002.p/88") return body;
      return withItems(body, 88, [&](std::vector<std::string>& items, std::size_t) {
        auto checkpoint = *parseCheckpoint(noteText(items.back()));
        if (c.otherRoot) checkpoint.root[0] ^= 1;
        // The added line makes the text differ, so the note gets past checkBundledOrder(), which
        // lets two of one size through if their texts differ. Its signature is good as well, and
        // the step must still refuse it without calling it a lie.
        items.push_back(signNote(
            formatCheckpoint(checkpoint) + (c.otherRoot ? "" : "rozszerzenie\n"), keys_.log));
      });
    };
    const auto stepped = step();
    ASSERT_FALSE(stepped) << c.what;
    EXPECT_EQ(stepped.error().kind, c.kind) << c.what << ": " << stepped.error().message;
    EXPECT_EQ(copySize(), 300u) << c.what;
  }
}

// An honest log under the sweep: each step reads one bundle of the copy
// again, the whole copy in turn, round after round, and nothing is amiss.
TEST_F(MirrorStepTest, TheSweepReadsTheWholeCopyAgainAndFindsAnHonestLogHonest) {
  grow(1100);  // bundles 0 to 4, the last one partial
  ASSERT_TRUE(step());
  std::vector<std::string> read;
  alter = [&](std::string_view path, std::string body) {
    const auto tile = parseTileUrlPath(path);
    if (tile && tile->kind == TileRequest::Kind::receipts) read.emplace_back(path);
    return body;
  };
  // Five bundles, one a step: wherever the sweep starts, 12 reads go round twice with 2 over, so
  // each bundle is read at least twice.
  for (int round = 0; round < 12; ++round) {
    const auto stepped = step();
    ASSERT_TRUE(stepped) << stepped.error().message;
  }
  for (const char* path : {"/receipts/000", "/receipts/001", "/receipts/003", "/receipts/004.p/76"})
    EXPECT_GE(std::ranges::count(read, path), 2) << path;
  // The log does not grow here, so every receipts fetch is the sweep's: 12 fetches are exactly one
  // a step.
  EXPECT_EQ(read.size(), 12u);
  EXPECT_EQ(copySize(), 1100u);
}

// A step's share is the copy's bundles over the steps in an hour, rounded up and kept from 1 to
// 128. For 1,000,000 entries every 60 s, 3907 bundles over 60 steps are 65.1, so 66; every second,
// over 3600 steps, 2. 1,966,080 entries are 7680 bundles, just 128 a step; with more, a round
// takes longer than the hour. An interval of 7200 s leaves no second step in the hour, so all 3907
// are wanted and the bound applies.
TEST(MirrorSweep, ReadsTheWholeCopyWithinTheHourUpToItsBound) {
  const struct {
    std::uint64_t entries;
    std::chrono::seconds interval;
    std::uint64_t bundles;
  } cases[] = {
      {0, std::chrono::seconds(60), 1},
      {1000, std::chrono::seconds(60), 1},
      {1'000'000, std::chrono::seconds(60), 66},
      {1'966'080, std::chrono::seconds(60), 128},
      {5'000'000, std::chrono::seconds(60), 128},
      {1'000'000, std::chrono::seconds(1), 2},
      {1'000'000, std::chrono::seconds(7200), 128},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sweepBundlesPerStep(c.entries, c.interval), c.bundles)
        << c.entries << " entries every " << c.interval.count() << " s";
}

// What the log serves now for entries the copy took: another receipt under
// its key for one of them is a lie, with both receipts as evidence; what a
// proxy could do without the key leaves the log unavailable. The copy stays.
TEST_F(MirrorStepTest, TheSweepAccusesOnlyWhatTheLogSignedTwice) {
  grow(600);
  // `alter` still changes nothing, so the copy takes all 600 entries as they are; only later reads
  // of them are spoiled.
  ASSERT_TRUE(step());
  // Entry 300 is item 44 of bundle 1.
  const std::string kept = (*copy_->entryAt(300))->receipt;
  // Entry 300 again, with the same time but a checksum no grown entry has.
  const Registration other{300, sys_seconds(std::chrono::seconds(1795219000)),
                           std::string(64, 'e')};
  const std::string resigned = signNote(receiptText(other, keys_.log.verifier.name), keys_.log);
  using Items = std::vector<std::string>;
  const struct {
    const char* what;
    std::function<void(Items&, std::size_t)> change;
    MirrorProblem::Kind kind;
  } cases[] = {
      {"a signed receipt of another checksum for the entry",
       [&](Items& i, std::size_t) { i[44] = resigned; }, MirrorProblem::Kind::lying},
      {"a signed checkpoint of a size the copy holds over another root",
       [&](Items& i, std::size_t r) {
         // The first checkpoint of bundle 1 is of size 259, after 37 batches of 7; the copy holds
         // that size, so another signed root for it is a contradiction.
         auto checkpoint = *parseCheckpoint(noteText(i[r]));
         checkpoint.root[0] ^= 1;
         i[r] = signNote(formatCheckpoint(checkpoint), keys_.log);
       },
       MirrorProblem::Kind::lying},
      {"a byte of the receipt changed", [](Items& i, std::size_t) { i[44][10] ^= 1; },
       MirrorProblem::Kind::unavailable},
      {"the next entry's signed receipt", [](Items& i, std::size_t) { i[44] = i[45]; },
       MirrorProblem::Kind::unavailable},
      {"a receipt under another key",
       [&](Items& i, std::size_t) {
         i[44] = signNote(receiptText(other, keys_.log.verifier.name), keys_.stranger);
       },
       MirrorProblem::Kind::unavailable},
  };
  for (const auto& c : cases) {
    alter = [&](std::string_view path, std::string body) {
      if (path != "/receipts/001") return body;
      return withItems(body, tileWidth, c.change);
    };
    std::optional<MirrorProblem> found;
    // 600 entries make 3 bundles and a step reads one again, so 3 rounds reach bundle 1 wherever
    // the sweep stands; the loop ends at the first problem.
    for (int round = 0; round < 3 && !found; ++round)
      if (auto stepped = step(); !stepped) found = stepped.error();
    ASSERT_TRUE(found) << c.what << ": the sweep found nothing";
    EXPECT_EQ(found->kind, c.kind) << c.what << ": " << found->message;
    // An accusation has to carry both sides' checkpoints; the unavailable cases are not held to
    // that.
    if (c.kind == MirrorProblem::Kind::lying) {
      EXPECT_FALSE(found->ownCheckpoint.empty()) << c.what;
      EXPECT_FALSE(found->theirCheckpoint.empty()) << c.what;
    }
    EXPECT_EQ(copySize(), 600u) << c.what;
    EXPECT_EQ((*copy_->entryAt(300))->receipt, kept) << c.what;
  }
  // The first case's evidence holds both receipts.
  alter = [&](std::string_view path, std::string body) {
    if (path != "/receipts/001") return body;
    return withItems(body, tileWidth, [&](Items& i, std::size_t) { i[44] = resigned; });
  };
  std::optional<MirrorProblem> lie;
  for (int round = 0; round < 3 && !lie; ++round)
    if (auto stepped = step(); !stepped) lie = stepped.error();
  ASSERT_TRUE(lie);
  // The message names the entry, and the detail holds both signed receipts whole, so the
  // contradiction can be shown from it alone.
  EXPECT_NE(lie->message.find("wpis 300"), std::string::npos) << lie->message;
  EXPECT_NE(lie->detail.find(kept), std::string::npos) << lie->detail;
  EXPECT_NE(lie->detail.find(resigned), std::string::npos) << lie->detail;
}

}  // namespace
