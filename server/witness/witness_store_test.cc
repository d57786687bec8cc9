#include "witness/witness_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

class WitnessStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-witness-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/witness.db"; }

  std::unique_ptr<WitnessStore> open() {
    auto store = WitnessStore::open(path());
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  std::string dir_;
};

MerkleHash rootFor(std::uint64_t size) {
  MerkleHash root{};
  for (std::size_t i = 0; i < 8; ++i) root[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return root;
}

// Accepts any tree that does not shrink the stored one; counts what it saw.
WitnessStore::Judge growTo(std::uint64_t size) {
  return
      [size](const std::optional<WitnessedTree>& stored) -> std::expected<WitnessedTree, Refusal> {
        if (stored && stored->size > size)
          return std::unexpected(Refusal{409, "behind", stored->size});
        return WitnessedTree{size, rootFor(size)};
      };
}

TEST_F(WitnessStoreTest, KeepsWhatWasAcceptedAcrossReopening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    const auto none = store->latest("a");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    const auto accepted = store->update("a", "note 7", 100, growTo(7));
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    ASSERT_TRUE(accepted->has_value());
    const auto refused = store->update("a", "note 3", 100, growTo(3));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().witnessSize, 7u);
    ASSERT_TRUE(store->update("b", "note 2", 100, growTo(2)).has_value());
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->latest("a").value(), (WitnessedTree{7, rootFor(7)}));
  EXPECT_EQ(store->latest("b").value(), (WitnessedTree{2, rootFor(2)}));
}

TEST_F(WitnessStoreTest, TwoWritersOnOneFileNeverRollBack) {
  // Two connections (as two processes would have) race with growing sizes;
  // each check and its update are one step, so the size only grows.
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  std::atomic<std::uint64_t> next{1};
  std::atomic<bool> rolledBack{false};
  auto writer = [&](WitnessStore& store) {
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t size = next++;
      const auto judge =
          [&, size](
              const std::optional<WitnessedTree>& stored) -> std::expected<WitnessedTree, Refusal> {
        if (stored && stored->size > size) return std::unexpected(Refusal{409, "", stored->size});
        return WitnessedTree{size, rootFor(size)};
      };
      const auto result = store.update("log", "note", 100, judge);
      ASSERT_TRUE(result.has_value()) << result.error();
      const auto now = store.latest("log");
      if (!now || !*now || (*now)->size < size) rolledBack = true;
    }
  };
  std::thread a(writer, std::ref(*first));
  std::thread b(writer, std::ref(*second));
  a.join();
  b.join();
  EXPECT_FALSE(rolledBack);
  EXPECT_EQ(first->latest("log").value()->size, 200u);
}

TEST_F(WitnessStoreTest, NeverGivesATimeEarlierThanOneGivenBeforeForTheLog) {
  struct Step {
    const char* what;
    std::string origin;
    std::uint64_t size;                 // the tree sent
    std::uint64_t now;                  // the clock's reading
    bool reopen;                        // a restart before the step
    std::optional<std::uint64_t> time;  // to cosign at; nothing: refused
  };
  const std::vector<Step> steps = {
      {"first", "a", 5, 1000, false, 1000},
      {"clock stepped back", "a", 6, 400, false, 1000},
      {"the same tree again, clock still back", "a", 6, 999, false, 1000},
      {"restarted, clock far back", "a", 7, 1, true, 1000},
      {"a refusal", "a", 3, 5000, false, std::nullopt},
      {"the clock past it again", "a", 8, 1200, true, 1200},
      {"another log has a time of its own", "b", 2, 300, false, 300},
      {"the first log unchanged by it", "a", 9, 1100, false, 1200},
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const Step& step : steps) {
    if (step.reopen) {
      store.reset();
      store = open();
      ASSERT_TRUE(store);
    }
    const auto result = store->update(step.origin, "note", step.now, growTo(step.size));
    ASSERT_TRUE(result.has_value()) << step.what << ": " << result.error();
    if (!step.time) {
      EXPECT_FALSE(result->has_value()) << step.what;
      continue;
    }
    ASSERT_TRUE(result->has_value()) << step.what;
    EXPECT_EQ(**result, (WitnessStore::Accepted{{step.size, rootFor(step.size)}, *step.time}))
        << step.what;
  }
}

TEST_F(WitnessStoreTest, RefusesAFileThatIsNotADatabase) {
  {
    std::FILE* file = std::fopen(path().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("not a database, just some text that is long enough to be a header", file);
    std::fclose(file);
  }
  EXPECT_FALSE(WitnessStore::open(path()).has_value());
}

}  // namespace
