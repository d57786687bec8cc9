#include "serve/sequencer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "log/checkpoint.h"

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
    const Window open{.opens = std::nullopt, .closes = sys_seconds(4000000000s)};
    auto sequencer =
        Sequencer::start(std::move(*store), std::move(*signer), open,
                         [](const std::string&) -> std::expected<void, std::string> { return {}; });
    EXPECT_TRUE(sequencer) << (sequencer ? "" : sequencer.error());
    return sequencer ? std::move(*sequencer) : nullptr;
  }

  std::string directory_;
};

std::string checksum(unsigned n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

std::future<Answer> submit(Sequencer& sequencer, unsigned n) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  sequencer.submit(checksum(n), sys_seconds(1795219000s),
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

}  // namespace
