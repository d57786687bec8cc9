/*
 * Builds signed log databases in temporary directories, runs the audit on them in-process and
 * compares its exit status and, for witnesses, its printed text. writeLog commits a checkpoint per
 * tree size and keeps the texts in texts_; the witness test signs those texts again with
 * cosignatures and inserts the notes by SQL, so writeLog has to run first. Both tests loop over
 * cases and start each with a new directory and an empty texts_, while the log's key stays the
 * same.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "check/commands.h"
#include "log/checkpoint.h"
#include "log/cosignature.h"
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
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/tq-audit-XXXXXX";
    directory_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writes the log (log.db, log.vkey) with the receipt times given; false
  // when it could not be written.
  bool writeLog(const std::vector<std::int64_t>& times) {
    auto store = Store::open(directory_ + "/log.db", Store::Mode::create);
    if (!store) return false;
    TreeFrontier tree;
    // Reads the tree as it stands at the call, so it must run after the append it is to cover.
    // Pushing the text here is what makes texts_[n] the checkpoint text of size n.
    auto checkpointOf = [&] {
      texts_.push_back(formatCheckpoint({signer_.verifier.name, tree.size(), tree.root()}));
      return signNote(texts_.back(), signer_);
    };
    // The empty tree's checkpoint is committed first and takes texts_[0]; without it the later
    // texts would be off by one.
    if (!(*store)->commit({.entries = {}, .nodes = {}, .checkpoint = {0, checkpointOf()}}))
      return false;
    for (std::size_t i = 0; i < times.size(); ++i) {
      char sha256[65];
      // Distinct made-up checksums: i = 9 gives 63 zeros and then an a. The 65th byte holds the
      // terminating zero.
      std::snprintf(sha256, sizeof sha256, "%064zx", i + 1);
      const Registration registration{i, sys_seconds(std::chrono::seconds(times[i])), sha256};
      const std::string text = receiptText(registration, signer_.verifier.name);
      Batch batch;
      batch.nodes = tree.append(leafHash(text));
      batch.entries.push_back({i, sha256, times[i], signNote(text, signer_)});
      batch.checkpoint = {tree.size(), checkpointOf()};
      if (!(*store)->commit(batch)) return false;
    }
    std::ofstream(directory_ + "/log.vkey") << formatVerifierKey(signer_.verifier) << "\n";
    return true;
  }

  int audit(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--db", directory_ + "/log.db", "--vkey", directory_ + "/log.vkey"});
    return auditCommand(args);
  }

  // -1 matches no expected status, so a log that could not be written does not pass for a failed
  // audit.
  int auditLogWithTimes(const std::vector<std::int64_t>& times) {
    return writeLog(times) ? audit() : -1;
  }

  NoteSigner signer_ = *generateSigner("test.example/log");
  std::vector<std::string> texts_;  // the checkpoint texts, by size
  std::string directory_;
};

// Times may repeat but not fall. In the backdated case 1795219001 is later than the first time yet
// 3599 seconds before the second, so a comparison with the first entry alone would miss it.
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
    // The framework has already called SetUp once; that directory is removed first, and the last
    // case's is left to the framework's own TearDown.
    TearDown();
    SetUp();
    texts_.clear();
    EXPECT_EQ(auditLogWithTimes(c.times), c.status) << c.what;
  }
}

// The witnesses' times are theirs: a witness whose times go back is named
// from that size on, and the log passes on its own checks; a note without
// a quorum of valid lines still fails it. A bad line beside the quorum (a
// copy kept by an older mirror) is dropped and counted.
TEST_F(AuditTest, AWitnessClockGoingBackIsNamedNotBlamedOnTheLog) {
  constexpr std::int64_t base = 1795219000;
  constexpr std::int64_t tenYears = 10LL * 365 * 24 * 3600;
  std::vector<Cosigner> by;
  std::vector<std::string> witnessArgs;
  for (int i = 0; i < 3; ++i) {
    by.push_back(*generateCosigner("w" + std::to_string(i)));
    witnessArgs.insert(witnessArgs.end(),
                       {"--witness", formatCosignatureVerifierKey(by.back().verifier)});
  }
  witnessArgs.insert(witnessArgs.end(), {"--quorum", "2"});
  using Lines = std::vector<std::pair<int, std::int64_t>>;  // witness, time (-1: a bad line)
  // The outer index of notes is size minus one. In the restart case w1 says base at size 1 and
  // base - 3600 at size 2, so it is named from size 2 and the status stays 0. In the last case
  // size 2 has one valid line where the quorum is 2, so the status is 1.
  const struct {
    const char* what;
    std::vector<Lines> notes;  // at sizes 1, 2, 3
    int status;
    std::vector<std::string> said;
    std::vector<std::string> notSaid;
  } cases[] = {
      {"honest clocks",
       {{{0, base}, {1, base}}, {{0, base + 1}, {1, base + 2}}, {{1, base + 3}, {2, base + 3}}},
       0,
       {"kontrasygnowanych 3."},
       {"niewiarygodny", "pominięto"}},
      {"a witness restarted an hour back",
       {{{0, base}, {1, base}}, {{0, base + 1}, {1, base - 3600}}, {{0, base + 3}, {2, base + 3}}},
       0,
       {"Świadek w1 jest niewiarygodny od rozmiaru 2: przy tym rozmiarze podał czas " +
            std::to_string(base - 3600),
        "przy rozmiarze 1. Jego kontrasygnat od rozmiaru 2 nie liczę.", "kontrasygnowanych 3."},
       {"NIE przeszedł", "w0 jest", "w2 jest"}},
      {"a witness once ten years ahead",
       {{{0, base + tenYears}, {1, base}},
        {{0, base + 1}, {1, base + 1}},
        {{0, base + 2}, {2, base + 2}}},
       0,
       {"Świadek w0 jest niewiarygodny od rozmiaru 2", "przy rozmiarze 1. Jego"},
       {"NIE przeszedł"}},
      {"a bad line beside the quorum",
       {{{0, base}, {1, -1}, {1, base}},
        {{0, base + 1}, {1, base + 1}, {2, -1}},
        {{0, base + 2}, {2, base + 2}}},
       0,
       {"pominięto wierszy świadków: 2"},
       {"niewiarygodny", "NIE przeszedł"}},
      {"a note without a quorum of valid lines",
       {{{0, base}, {1, base}}, {{0, base + 1}, {1, -1}}, {{0, base + 2}, {2, base + 2}}},
       1,
       {"kontrasygnowany punkt kontrolny 2: za mało kontrasygnat świadków (1 z 2", "NIE przeszedł"},
       {}},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    texts_.clear();
    // All receipt times are equal, so the log's own times do not go back and the outcome turns on
    // the witness lines.
    ASSERT_TRUE(writeLog({base, base, base})) << c.what;
    // Written as they stand, as an older tq-collect may have kept them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((directory_ + "/log.db").c_str(), &db), SQLITE_OK);
    for (std::size_t size = 1; size <= c.notes.size(); ++size) {
      std::string note = signNote(texts_[size], signer_);
      for (const auto& [witness, time] : c.notes[size - 1]) {
        // A bad line is signed for time 1, since -1 is just a marker, and then has one character
        // swapped. Choosing B where an A stands ensures that the character really changes.
        std::string line = cosign(texts_[size], time < 0 ? 1 : time, by[witness]);
        if (time < 0) line[line.size() - 3] = line[line.size() - 3] == 'A' ? 'B' : 'A';
        note += line;
      }
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO cosigned(size, note) VALUES (?1, ?2)", -1, &insert,
                         nullptr);
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(size));
      sqlite3_bind_blob(insert, 2, note.data(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << c.what;
      sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    testing::internal::CaptureStdout();
    const int status = audit(witnessArgs);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.what << ":\n" << output;
    for (const std::string& line : c.said)
      EXPECT_NE(output.find(line), std::string::npos) << c.what << ": " << line << "\n" << output;
    for (const std::string& line : c.notSaid)
      EXPECT_EQ(output.find(line), std::string::npos) << c.what << ": " << line << "\n" << output;
  }
}

}  // namespace
