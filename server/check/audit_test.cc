#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "check/commands.h"
#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"
#include "log/receipt.h"
#include "store/store.h"

namespace {

// A log signed by its own key, with the receipt times given, written the
// way the sequencer writes one but without its rules: what an operator
// with the key could make.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-audit-XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  int auditLogWithTimes(const std::vector<std::int64_t>& times) {
    auto signer = generateSigner("test.example/log");
    if (!signer) return -1;
    auto store = Store::open(directory_ + "/log.db", Store::Mode::create);
    if (!store) return -1;
    TreeFrontier tree;
    auto checkpointOf = [&] {
      return signNote(formatCheckpoint({signer->verifier.name, tree.size(), tree.root()}), *signer);
    };
    if (!(*store)->commit({.entries = {}, .nodes = {}, .checkpoint = {0, checkpointOf()}}))
      return -1;
    for (std::size_t i = 0; i < times.size(); ++i) {
      char sha256[65];
      std::snprintf(sha256, sizeof sha256, "%064zx", i + 1);
      const Registration registration{i, sys_seconds(std::chrono::seconds(times[i])), sha256};
      const std::string text = receiptText(registration, signer->verifier.name);
      Batch batch;
      batch.nodes = tree.append(leafHash(text));
      batch.entries.push_back({i, sha256, times[i], signNote(text, *signer)});
      batch.checkpoint = {tree.size(), checkpointOf()};
      if (!(*store)->commit(batch)) return -1;
    }
    const std::string vkey = directory_ + "/log.vkey";
    std::ofstream(vkey) << formatVerifierKey(signer->verifier) << "\n";
    const std::vector<std::string> args = {"--db", directory_ + "/log.db", "--vkey", vkey};
    return auditCommand(args);
  }

  std::string directory_;
};

TEST_F(AuditTest, ReceiptTimesMustNotGoBackAlongTheLog) {
  const struct {
    const char* what;
    std::vector<std::int64_t> times;
    int status;
  } cases[] = {
      {"rising", {1795219000, 1795219001, 1795219005}, 0},
      {"equal", {1795219000, 1795219000, 1795219000}, 0},
      {"last one earlier", {1795219000, 1795219005, 1795219004}, 1},
      {"backdated by an hour", {1795219000, 1795222600, 1795219001}, 1},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    EXPECT_EQ(auditLogWithTimes(c.times), c.status) << c.what;
  }
}

}  // namespace
