#include "serve/sequencer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "log/checkpoint.h"
#include "log/receipt.h"

namespace {

using namespace std::chrono_literals;

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-sequencer-XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A new, empty log, as `init` makes it, with its writer started.
  std::unique_ptr<Sequencer> startLog() {
    auto signer = generateSigner("test.example/log");
    EXPECT_TRUE(signer);
    auto store = Store::open(directory_ + "/log.db", Store::Mode::create);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    if (!signer || !store) return nullptr;
    const std::string empty =
        signNote(formatCheckpoint({signer->verifier.name, 0, TreeFrontier().root()}), *signer);
    EXPECT_TRUE((*store)->commit({.entries = {}, .nodes = {}, .checkpoint = {0, empty}}));
    signer_ = *signer;
    return restartLog();
  }

  // The same log's writer again, as the next `serve` takes it.
  std::unique_ptr<Sequencer> restartLog(Sequencer::Recorder record = [](const std::string&)
                                            -> std::expected<void, std::string> { return {}; }) {
    auto store = Store::open(directory_ + "/log.db", Store::Mode::readWrite);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    if (!store || !signer_) return nullptr;
    const Window open{.opens = std::nullopt, .closes = sys_seconds(4000000000s)};
    auto sequencer = Sequencer::start(std::move(*store), *signer_, open, std::move(record));
    EXPECT_TRUE(sequencer) << (sequencer ? "" : sequencer.error());
    return sequencer ? std::move(*sequencer) : nullptr;
  }

  // The time each stored entry's signed receipt gives, in index order.
  std::vector<std::int64_t> receiptTimes() {
    auto store = Store::open(directory_ + "/log.db", Store::Mode::readOnly);
    EXPECT_TRUE(store);
    std::vector<std::int64_t> times;
    if (!store) return times;
    EXPECT_TRUE((*store)->forEachEntry([&](const StoredEntry& entry) {
      const auto registration = parseReceiptText(noteText(entry.receipt), signer_->verifier.name);
      EXPECT_TRUE(registration);
      EXPECT_EQ(entry.received,
                registration ? registration->received.time_since_epoch().count() : -1);
      times.push_back(entry.received);
      return true;
    }));
    return times;
  }

  std::string directory_;
  std::optional<NoteSigner> signer_;
};

std::string checksum(unsigned n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

std::future<Answer> submit(Sequencer& sequencer, unsigned n,
                           sys_seconds received = sys_seconds(1795219000s)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  sequencer.submit(checksum(n), received,
                   [promise](Answer a) { promise->set_value(std::move(a)); });
  return answer;
}

// A burst fills the turns after the first; a lone registration after such
// a turn must still be answered, not left waiting for company that never
// comes.
TEST_F(SequencerTest, TurnsShareCommitsAndALoneRegistrationIsStillAnswered) {
  auto sequencer = startLog();
  ASSERT_TRUE(sequencer);
  unsigned next = 0;
  std::uint64_t registrations = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Answer>> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(submit(*sequencer, next++));
    for (auto& answer : burst) {
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get().status, 200u);
    }
    auto lone = submit(*sequencer, next++);
    ASSERT_EQ(lone.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(lone.get().status, 200u);
    registrations += 41;
  }
  EXPECT_LT(sequencer->commits(), registrations);  // some turns carried several
  sequencer->stop();
}

// Requests read in one order are sequenced in another, and a clock can be
// stepped back, also between two runs: a receipt's time still never goes
// back along the log.
TEST_F(SequencerTest, ReceiptTimesNeverGoBack) {
  struct Step {
    std::int64_t received;
    bool restartFirst;
  };
  const Step steps[] = {{1795219005, false}, {1795219003, false}, {1795219007, false},
                        {1795215400, true},  {1795219008, false}, {1795219001, true}};
  auto sequencer = startLog();
  ASSERT_TRUE(sequencer);
  unsigned n = 0;
  for (const Step& step : steps) {
    if (step.restartFirst) {
      sequencer->stop();
      sequencer = restartLog();
      ASSERT_TRUE(sequencer);
    }
    auto answer = submit(*sequencer, n++, sys_seconds(std::chrono::seconds(step.received)));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200u);
  }
  sequencer->stop();
  const std::vector<std::int64_t> expected = {1795219005, 1795219005, 1795219007,
                                              1795219007, 1795219008, 1795219008};
  EXPECT_EQ(receiptTimes(), expected);
}

// A stopping log closes registration for good: what it took is answered
// (each a receipt or the refusal), a new checksum is refused even when the
// witnesses' alarm clears, and a known one still gets its receipt.
TEST_F(SequencerTest, ClosedRegistrationAnswersWhatItTookAndRefusesTheRest) {
  auto sequencer = startLog();
  ASSERT_TRUE(sequencer);
  auto first = submit(*sequencer, 0);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const Answer receipt = first.get();
  ASSERT_EQ(receipt.status, 200u);
  std::vector<std::future<Answer>> taken;
  for (unsigned n = 1; n <= 40; ++n) taken.push_back(submit(*sequencer, n));
  sequencer->closeRegistration(Answer{503, std::string(storeFailureText)});
  ASSERT_TRUE(sequencer->awaitAnswered(std::chrono::steady_clock::now() + 10s));
  std::uint64_t given = 1;
  for (auto& answer : taken) {
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    const Answer got = answer.get();
    EXPECT_TRUE(got.status == 200 || (got.status == 503 && got.body == storeFailureText));
    given += got.status == 200;
  }
  const auto covering = parseCheckpoint(noteText(*sequencer->latestCheckpoint()));
  ASSERT_TRUE(covering);
  EXPECT_EQ(covering->size, given);  // the newest checkpoint covers every receipt given

  sequencer->resumeRegistering();  // the witnesses' alarm clearing does not reopen it
  auto fresh = submit(*sequencer, 100);
  auto known = submit(*sequencer, 0);
  ASSERT_EQ(fresh.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(known.wait_for(10s), std::future_status::ready);
  const Answer refused = fresh.get();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, storeFailureText);
  EXPECT_EQ(known.get().body, receipt.body);
  sequencer->stop();
}

// A record that hangs holds the answers back; waiting for them ends at the deadline.
TEST_F(SequencerTest, AwaitingTheAnswersEndsAtItsDeadline) {
  ASSERT_TRUE(startLog());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto sequencer = restartLog([released](const std::string&) -> std::expected<void, std::string> {
    released.wait();
    return {};
  });
  ASSERT_TRUE(sequencer);
  auto held = submit(*sequencer, 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(sequencer->awaitAnswered(began + 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  release.set_value();
  EXPECT_TRUE(sequencer->awaitAnswered(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(held.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(held.get().status, 200u);
  sequencer->stop();
}

}  // namespace
