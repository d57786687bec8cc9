#include "mirror/cosigned_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iomanip>
#include <set>
#include <sstream>
#include <vector>

#include "log/checkpoint.h"
#include "log/cosigned_page.h"
#include "serve/tiles.h"

namespace {

constexpr std::string_view origin = "zgloszenia.example/34";

struct Keys {
  NoteSigner log = *generateSigner(origin);
  NoteSigner stranger = *generateSigner(origin);
  Cosigner a = *generateCosigner("witness.example/a");
  Cosigner b = *generateCosigner("witness.example/b");
};

std::string checksumOf(std::uint64_t index) {
  std::ostringstream hex;
  hex << std::setw(64) << std::setfill('0') << std::hex << index + 1;
  return hex.str();
}

// A copy holding a tree of entries with a signed checkpoint at every size,
// and a log's store that keeps cosigned notes and answers /cosigned pages
// from them as `serve` does.
class CosignedCopyTest : public ::testing::Test, public LogSource {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-cosigned-XXXXXX";
    directory_ = mkdtemp(pattern);
    auto copy = Store::open(directory_ + "/copy.db", Store::Mode::create);
    auto log = Store::open(directory_ + "/log.db", Store::Mode::create);
    ASSERT_TRUE(copy && log);
    copy_ = std::move(*copy);
    log_ = std::move(*log);
    roots_.push_back(tree_.root());
    ASSERT_TRUE(copy_->commit({{}, {}, {0, signNote(text(0), keys_.log), 0}}));
  }
  void TearDown() override {
    copy_.reset();
    log_.reset();
    std::filesystem::remove_all(directory_);
  }

  // LogSource: the log's pages; anything else is not there.
  std::expected<std::string, FetchFailure> get(std::string_view path) override {
    asked_.emplace_back(path);
    const auto from = parseCosignedPagePath(path);
    if (!from) return std::unexpected(FetchFailure{404, std::string(path)});
    auto page = readCosignedPage(*log_, *from);
    if (!page) return std::unexpected(FetchFailure{503, page.error()});
    if (withheld_.empty()) return *page;
    // A proxy on the way leaves some sizes out.
    const auto notes = splitCosignedPage(*page);
    if (!notes) return std::unexpected(FetchFailure{503, notes.error()});
    std::vector<std::string> served;
    for (const std::string& note : *notes)
      if (!withheld_.contains(parseCheckpoint(noteText(note))->size)) served.push_back(note);
    return formatCosignedPage(served);
  }
  const std::string& url() const override { return url_; }

  void grow(std::uint64_t size) {
    while (tree_.size() < size) {
      const std::uint64_t index = tree_.size();
      const std::string leaf = "entry " + std::to_string(index) + "\n";
      Batch batch{{{index, checksumOf(index), 0, leaf}}, tree_.append(leafHash(leaf)), {}};
      roots_.push_back(tree_.root());
      batch.checkpoint = {tree_.size(), signNote(text(tree_.size()), keys_.log), 0};
      ASSERT_TRUE(copy_->commit(batch));
    }
  }

  // The checkpoint text of the copy's tree at `size` (within it), or of a
  // tree with another root.
  std::string text(std::uint64_t size, bool otherRoot = false) const {
    MerkleHash root = size < roots_.size() ? roots_[size] : emptyTreeRoot();
    if (otherRoot) root[0] ^= 1;
    return formatCheckpoint({std::string(origin), size, root});
  }

  std::string cosigned(std::uint64_t size, bool byB = true) const {
    const std::string checkpoint = text(size);
    return signNote(checkpoint, keys_.log) + cosign(checkpoint, 1795219000 + size, keys_.a) +
           (byB ? cosign(checkpoint, 1795219001 + size, keys_.b) : "");
  }

  CheckpointSigners bothWitnesses() const {
    return {keys_.log.verifier, {keys_.a.verifier, keys_.b.verifier}, 2};
  }

  std::vector<std::uint64_t> keptSizes() {
    std::vector<std::uint64_t> sizes;
    const auto kept = copy_->allCosigned();
    EXPECT_TRUE(kept) << kept.error();
    if (kept)
      for (const StoredCheckpoint& note : *kept) sizes.push_back(note.size);
    return sizes;
  }

  Keys keys_;
  std::string directory_;
  std::string url_ = "http://log.example";
  std::unique_ptr<Store> copy_;
  std::unique_ptr<Store> log_;
  TreeFrontier tree_;
  std::vector<MerkleHash> roots_;  // the copy's root at each size
  std::vector<std::string> asked_;
  std::set<std::uint64_t> withheld_;
};

std::string forged(std::string note) {
  // Another base64 digit inside the last line's signature.
  char& digit = note[note.size() - 6];
  digit = digit == 'A' ? 'B' : 'A';
  return note;
}

enum class Fate { kept, later, unavailable, lying, local };

Fate fateOf(const std::expected<std::optional<std::uint64_t>, MirrorProblem>& checked) {
  if (checked) return *checked ? Fate::kept : Fate::later;
  switch (checked.error().kind) {
    case MirrorProblem::Kind::lying:
      return Fate::lying;
    case MirrorProblem::Kind::unavailable:
      return Fate::unavailable;
    default:
      return Fate::local;
  }
}

TEST_F(CosignedCopyTest, KeepsOnlyANoteOfTheCopysTreeWithItsQuorum) {
  grow(5);
  const CheckpointSigners both = bothWitnesses();
  const CheckpointSigners none{keys_.log.verifier, {}, 0};
  const std::string otherRoot = text(3, true);
  const std::string otherOrigin = formatCheckpoint({"inny.example/1", 3, roots_[3]});
  const struct {
    const char* what;
    std::string note;
    const CheckpointSigners& settings;
    Fate fate;
  } cases[] = {
      {"of the copy's tree, cosigned by both", cosigned(3), both, Fate::kept},
      {"of the copy's very size", cosigned(5), both, Fate::kept},
      {"of the empty tree", cosigned(0), both, Fate::kept},
      {"beyond the copy: for a later step", cosigned(6), both, Fate::later},
      {"one cosignature of the two needed", cosigned(3, false), both, Fate::unavailable},
      {"a forged cosignature", forged(cosigned(3)), both, Fate::unavailable},
      {"no witnesses given: their lines are not the mirror's to judge", forged(cosigned(3)), none,
       Fate::kept},
      {"the log's signature forged", forged(signNote(text(3), keys_.log)), none, Fate::unavailable},
      {"signed by another key", signNote(text(3), keys_.stranger), none, Fate::unavailable},
      {"another log's checkpoint", signNote(otherOrigin, keys_.log), none, Fate::unavailable},
      {"another root, signed by the log and cosigned",
       signNote(otherRoot, keys_.log) + cosign(otherRoot, 1795219000, keys_.a) +
           cosign(otherRoot, 1795219001, keys_.b),
       both, Fate::lying},
      {"another root, signed by the log, no cosignature", signNote(otherRoot, keys_.log), both,
       Fate::lying},
      {"another root beyond the copy", signNote(text(7, true), keys_.log), both, Fate::later},
      {"another root, not signed by the log", signNote(otherRoot, keys_.stranger), both,
       Fate::unavailable},
  };
  for (const auto& c : cases) {
    const auto checked = checkCosignedNote(*copy_, 5, c.note, c.settings);
    const Fate fate = fateOf(checked);
    EXPECT_EQ(fate, c.fate) << c.what << (checked ? "" : ": " + checked.error().message);
    if (fate == Fate::lying) {
      // The evidence: the note, the copy's own signed checkpoint of that size
      // and the copy's newest, which the proof from its root at 3 leads to.
      const MirrorProblem& lie = checked.error();
      EXPECT_NE(lie.detail.find(c.note), std::string::npos) << c.what;
      EXPECT_NE(lie.detail.find(signNote(text(3), keys_.log)), std::string::npos) << c.what;
      EXPECT_NE(lie.detail.find("dowód spójności 3 -> 5"), std::string::npos) << c.what;
      EXPECT_EQ(lie.ownCheckpoint, signNote(text(5), keys_.log)) << c.what;
    }
    if (checked && *checked) {
      EXPECT_EQ(**checked, parseCheckpoint(noteText(c.note))->size) << c.what;
    }
  }
}

// Over pages of at most 256: every note up to the copy's size, then on from
// there at the next step; a note that fails ends the step, the ones before
// it kept, and the next step asks again from it.
TEST_F(CosignedCopyTest, CopiesPageByPageUpToTheCopysSize) {
  grow(300);
  std::vector<StoredCheckpoint> logKept;
  for (std::uint64_t size = 0; size <= 300; size += size < 280 ? 1 : 5)
    logKept.push_back({size, cosigned(size, size != 295), 0});
  const CheckpointSigners both = bothWitnesses();
  ASSERT_TRUE(log_->keepCosigned(logKept, both));
  const std::function<bool()> running = [] { return false; };

  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 270, running));
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/0", "/cosigned/256"}));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t size = 0; size <= 270; ++size) expected.push_back(size);
  EXPECT_EQ(keptSizes(), expected);
  EXPECT_EQ((*copy_->allCosigned())[17].note, logKept[17].note);

  asked_.clear();
  const auto failed = copyCosigned(*copy_, *this, both, 300, running);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MirrorProblem::Kind::unavailable) << failed.error().message;
  // From the 16th largest kept (255), for lines that came later.
  EXPECT_EQ(asked_, std::vector<std::string>{"/cosigned/255"});
  EXPECT_EQ(keptSizes().back(), 290u);  // ..., 279, 280, 285, 290; 295 lacks its quorum

  // The log's note of 295 is the log's: quorum 1 takes it, and the rest.
  asked_.clear();
  const CheckpointSigners one{both.log, both.witnesses, 1};
  ASSERT_TRUE(copyCosigned(*copy_, *this, one, 300, running));
  // 290, 285, 280, 279, ...; then the sweep, all of it in one step here.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/267", "/cosigned/0", "/cosigned/256"}));
  EXPECT_EQ(keptSizes().size(), logKept.size());
  asked_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, one, 300, running));
  // All kept up to the copy's size: the newest 16 again, and the sweep.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/269", "/cosigned/0", "/cosigned/256"}));
  EXPECT_EQ(keptSizes().size(), logKept.size());
}

// A step goes on from the newest sizes the copy keeps; a page out of order
// is the log unavailable, and the note out of order is not kept.
TEST_F(CosignedCopyTest, GoesOnFromTheCopysLargestAndRefusesAPageOutOfOrder) {
  grow(10);
  const CheckpointSigners both = bothWitnesses();
  const std::function<bool()> running = [] { return false; };
  ASSERT_TRUE(log_->keepCosigned(4, cosigned(4), both));
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 10, running));
  EXPECT_EQ(keptSizes(), std::vector<std::uint64_t>{4});
  ASSERT_TRUE(log_->keepCosigned(9, cosigned(9), both));
  asked_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 10, running));
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/4", "/cosigned/0"}));
  EXPECT_EQ(keptSizes(), (std::vector<std::uint64_t>{4, 9}));

  // A page from below the size asked for (4, the smallest of the newest
  // kept): 3, then 10; neither is kept.
  struct Unordered final : LogSource {
    std::string page;
    std::string address = "http://log.example";
    std::expected<std::string, FetchFailure> get(std::string_view) override { return page; }
    const std::string& url() const override { return address; }
  } unordered;
  const std::vector<std::string> notes{cosigned(3), cosigned(10)};
  unordered.page = formatCosignedPage(notes);
  const auto refused = copyCosigned(*copy_, unordered, both, 10, running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MirrorProblem::Kind::unavailable);
  EXPECT_EQ(keptSizes(), (std::vector<std::uint64_t>{4, 9}));
}

// A witness's line that the log kept after the copy took a note reaches
// the copy at a later step, for the newest 16 sizes the copy keeps and,
// through the sweep, for older ones; a line the copy holds is never
// dropped, whatever the log serves later.
TEST_F(CosignedCopyTest, LateLinesJoinTheNewestNotesKept) {
  grow(40);
  const CheckpointSigners either{keys_.log.verifier, {keys_.a.verifier, keys_.b.verifier}, 1};
  const std::function<bool()> running = [] { return false; };
  for (std::uint64_t size = 1; size <= 30; ++size)
    ASSERT_TRUE(log_->keepCosigned(size, cosigned(size, false), either));
  ASSERT_TRUE(copyCosigned(*copy_, *this, either, 40, running));
  EXPECT_EQ((*copy_->cosignedRange(30, 1))[0].note, cosigned(30, false));

  for (const std::uint64_t size : {10, 20, 30})  // b's lines come late
    ASSERT_TRUE(log_->keepCosigned(size, cosigned(size), either));
  asked_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, either, 40, running));
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/15", "/cosigned/0"}));
  EXPECT_EQ((*copy_->cosignedRange(30, 1))[0].note, cosigned(30));
  EXPECT_EQ((*copy_->cosignedRange(20, 1))[0].note, cosigned(20));
  EXPECT_EQ((*copy_->cosignedRange(10, 1))[0].note, cosigned(10));

  // A log that serves the note without b's line again takes nothing away.
  struct Served final : LogSource {
    std::string page;
    std::string address = "http://log.example";
    std::expected<std::string, FetchFailure> get(std::string_view) override { return page; }
    const std::string& url() const override { return address; }
  } without;
  const std::vector<std::string> notes{cosigned(30, false)};
  without.page = formatCosignedPage(notes);
  ASSERT_TRUE(copyCosigned(*copy_, without, either, 40, running));
  EXPECT_EQ((*copy_->cosignedRange(30, 1))[0].note, cosigned(30));
}

// Sizes 3-5 left out of a page by a proxy: the next honest step has them,
// though they are far below the newest 16 the copy keeps.
TEST_F(CosignedCopyTest, NotesWithheldOnceReachTheCopyAtTheNextStep) {
  grow(40);
  const CheckpointSigners both = bothWitnesses();
  const std::function<bool()> running = [] { return false; };
  for (std::uint64_t size = 1; size <= 40; ++size)
    ASSERT_TRUE(log_->keepCosigned(size, cosigned(size), both));
  withheld_ = {3, 4, 5};
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 40, running));
  EXPECT_EQ(keptSizes().size(), 37u);
  withheld_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 40, running));
  std::vector<std::uint64_t> all;
  for (std::uint64_t size = 1; size <= 40; ++size) all.push_back(size);
  EXPECT_EQ(keptSizes(), all);
}

// Notes a proxy withheld once reach the copy at later honest steps: the
// sweep goes on from step to step, at most sweepPagesPerStep older pages
// each, and starts again from the first page once it reaches the newest.
TEST_F(CosignedCopyTest, TheSweepFillsEveryGapWithinBoundedSteps) {
  grow(1200);
  const CheckpointSigners both = bothWitnesses();
  const std::function<bool()> running = [] { return false; };
  std::vector<StoredCheckpoint> logKept;
  for (std::uint64_t size = 1; size <= 1200; ++size) logKept.push_back({size, cosigned(size), 0});
  ASSERT_TRUE(log_->keepCosigned(logKept, both));
  withheld_ = {1100, 1101, 1102};
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 1200, running));
  EXPECT_EQ(keptSizes().size(), 1200u - 3);
  withheld_.clear();

  const auto has = [&](std::uint64_t size) {
    const auto kept = copy_->cosignedRange(size, 1);
    return kept && !kept->empty() && kept->front().size == size &&
           kept->front().note == cosigned(size);
  };
  asked_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 1200, running));
  // The newest 16 (from 1185), then four older pages.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/1185", "/cosigned/0", "/cosigned/257",
                                              "/cosigned/513", "/cosigned/769"}));
  EXPECT_FALSE(has(1100));
  asked_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 1200, running));
  EXPECT_EQ(asked_, (std::vector<std::string>{"/cosigned/1185", "/cosigned/1025"}));
  EXPECT_TRUE(has(1100) && has(1101) && has(1102));
  EXPECT_EQ(keptSizes().size(), 1200u);
  asked_.clear();
  ASSERT_TRUE(copyCosigned(*copy_, *this, both, 1200, running));
  EXPECT_EQ(asked_[1], "/cosigned/0");  // a new round
}

}  // namespace
