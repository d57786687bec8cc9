/*
 * Writes a small signed log, changes it behind the store's back, and expects the check to refuse
 * it with a message naming the place. makeLog builds the database through Store, runSql edits the
 * file over a plain SQLite connection, and check() opens it afresh, read-only. Most edits leave
 * the tree as it was signed; makeLog's `edit` hook instead changes an entry and stores nodes that
 * fit the change, so that only the signed roots disagree. Expected messages depend on the log's
 * fixed shape of ten entries with a checkpoint at every fourth.
 */
#include "store/stored_log_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "log/checkpoint.h"
#include "log/receipt.h"

namespace {

// Not a multiple of four, so the last checkpoint closes a shorter stretch, entries 8 and 9. The
// edits and messages below use these positions as literals and have to change with it.
constexpr std::uint64_t logEntries = 10;
constexpr std::uint64_t entriesPerCheckpoint = 4;  // checkpoints 0, 4, 8 and 10

// Gives 64 hex digits, different for each index from 0 to 9. An index of 10 would end in ':',
// which is not a hex digit.
std::string checksumOf(std::uint64_t index) {
  return std::string(63, 'a') + static_cast<char>('0' + index);
}

class StoredLogCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tq-stored-log-XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/log.db";
    auto signer = generateSigner("check.example/log");
    ASSERT_TRUE(signer);
    signer_ = *signer;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A log as serve writes it; `edit` may change an entry after it was
  // signed, the stored nodes rebuilt to fit the change.
  void makeLog(const std::function<void(StoredEntry&)>& edit = {}) {
    auto store = Store::open(path_, Store::Mode::create);
    ASSERT_TRUE(store) << store.error();
    TreeFrontier tree;    // what the log signed
    TreeFrontier stored;  // what the stored nodes are made from
    Batch batch;
    // Runs one step past the last entry: the pass with index 10 adds no entry and only commits the
    // final batch with its checkpoint.
    for (std::uint64_t index = 0; index <= logEntries; ++index) {
      // Comes before the entry of this index is added. At index 4 the tree holds entries 0 to 3,
      // and they are committed with checkpoint 4; at index 0 the batch has a checkpoint and
      // nothing else.
      if (index % entriesPerCheckpoint == 0 || index == logEntries) {
        batch.checkpoint = {
            tree.size(),
            signNote(formatCheckpoint({signer_.verifier.name, tree.size(), tree.root()}), signer_),
            0};
        ASSERT_TRUE((*store)->commit(batch));
        // Committed rows must leave the batch, or the next commit would insert them again and
        // fail.
        batch = {};
      }
      if (index == logEntries) break;
      const Registration registration{index, sys_seconds(std::chrono::seconds(1797000000 + index)),
                                      checksumOf(index)};
      StoredEntry entry{
          .index = index,
          .sha256 = registration.sha256,
          .received = registration.received.time_since_epoch().count(),
          .receipt = signNote(receiptText(registration, signer_.verifier.name), signer_)};
      // The signed tree takes the leaf before the edit and the stored nodes take it after. Without
      // an edit both trees are the same.
      tree.append(leafHash(noteText(entry.receipt)));
      if (edit) edit(entry);
      for (const StoredNode& node : stored.append(leafHash(noteText(entry.receipt))))
        batch.nodes.push_back(node);
      batch.entries.push_back(entry);
    }
  }

  // What sqlite3 run on the database does; `?1` is `blob`.
  void runSql(const std::string& sql, const std::string& blob = {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // Most statements have no parameter; the bind then returns an error that is not looked at, and
    // the statement runs as it is.
    sqlite3_bind_blob(statement, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  // Gives an empty string when the store does not open or has no such entry.
  std::string receiptAt(std::uint64_t index) {
    auto store = Store::open(path_, Store::Mode::readOnly);
    // Two layers: the outer one says whether the read worked, the inner one whether the entry
    // exists.
    const auto entry = store ? (*store)->entryAt(index) : std::nullopt;
    return entry && *entry ? (*entry)->receipt : std::string();
  }

  std::expected<StoredLogSize, std::string> check() {
    auto store = Store::open(path_, Store::Mode::readOnly);
    if (!store) return std::unexpected(store.error());
    // No checksum index is passed, so a checksum held twice has to be caught by the comparison
    // with the receipt.
    return checkStoredLog(**store, signer_.verifier);
  }

  std::string directory_;
  std::string path_;
  NoteSigner signer_;
};

// Changes the first match only, and returns the text as it was when there is none.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(StoredLogCheckTest, PassesTheLogAsWrittenAndAnEmptyStore) {
  makeLog();
  const auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->entries, logEntries);
  EXPECT_EQ(checked->checkpoints, 4u);

  // Store::open in create mode refuses a file that exists, so the first log has to go. The new
  // store has neither entries nor checkpoints.
  std::filesystem::remove(path_);
  ASSERT_TRUE(Store::open(path_, Store::Mode::create));
  const auto empty = check();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->entries, 0u);
}

TEST_F(StoredLogCheckTest, NamesWhatAnEditChanged) {
  struct Case {
    const char* what;
    std::function<void(StoredLogCheckTest&)> edit;
    const char* named;
  };
  const std::string otherChecksum(64, 'f');
  // Node ids follow the order in which the tree completes its nodes, from 0: entries 0 to 3 make
  // 0/0, 0/1, 1/0, 0/2, 0/3, 1/1 and 2/0, so id 2 is node 1/0 and id 6 is node 2/0.
  const Case cases[] = {
      {"the checksum column",
       [&](auto& t) {
         t.runSql("UPDATE entries SET sha256 = x'" + otherChecksum + "' WHERE idx = 5");
       },
       "wpis 5: zapisana suma kontrolna ffff"},
      {"the checksum column, another entry's",
       [](auto& t) {
         // The checksum is a genuine one of this log, but the receipt of entry 6 states another.
         t.runSql(
             "UPDATE entries SET sha256 = (SELECT sha256 FROM entries WHERE idx = 2) "
             "WHERE idx = 6");
       },
       "wpis 6: zapisana suma kontrolna"},
      {"the time column",
       [](auto& t) { t.runSql("UPDATE entries SET received = received - 3600 WHERE idx = 5"); },
       "wpis 5: zapisany czas różni się od potwierdzenia"},
      {"the receipt's text",
       [](auto& t) {
         // The column still has the old checksum, so the comparison of the two fails before the
         // leaf is computed.
         t.runSql("UPDATE entries SET receipt = ?1 WHERE idx = 5",
                  replaced(t.receiptAt(5), "SHA-256: aaa", "SHA-256: bbb"));
       },
       "wpis 5: zapisana suma kontrolna"},
      {"the receipt's text and the checksum column",
       [](auto& t) {
         const std::string receipt = replaced(t.receiptAt(5), "SHA-256: a", "SHA-256: b");
         // Column and receipt agree after this edit: 'b' and the last 63 digits make the checksum
         // the receipt now states. The first thing left to differ is the leaf, node 0/5.
         t.runSql("UPDATE entries SET receipt = ?1, sha256 = x'b" + checksumOf(5).substr(1) +
                      "' WHERE idx = 5",
                  receipt);
       },
       "wpis 5: treść potwierdzenia nie daje liścia zapisanego w drzewie"},
      {"the receipt's number",
       [](auto& t) {
         t.runSql("UPDATE entries SET receipt = ?1 WHERE idx = 5",
                  replaced(t.receiptAt(5), "nr 5 ", "nr 4 "));
       },
       "wpis 5: potwierdzenie podaje nr 4"},
      {"an entry's number", [](auto& t) { t.runSql("UPDATE entries SET idx = 50 WHERE idx = 5"); },
       "wpis 5: brak wpisu (następny ma numer 6)"},
      {"an entry deleted", [](auto& t) { t.runSql("DELETE FROM entries WHERE idx = 9"); },
       "wpis 9: brak wpisu"},
      {"an entry added",
       [](auto& t) {
         // The copy has number 10 in its column but a receipt that says 9, so it fails at its own
         // number before the end check is reached.
         t.runSql(
             "INSERT INTO entries SELECT 10, sha256, received, receipt FROM entries "
             "WHERE idx = 9");
       },
       "wpis 10"},
      {"a node", [](auto& t) { t.runSql("UPDATE nodes SET hash = zeroblob(32) WHERE id = 2"); },
       "węzeł drzewa 1/0 (wpisy od 0 do 1) ma inną wartość"},
      {"a node deleted", [](auto& t) { t.runSql("DELETE FROM nodes WHERE id = 6"); },
       "węzeł drzewa 2/0"},
      {"a node added", [](auto& t) { t.runSql("INSERT INTO nodes VALUES (1000, zeroblob(32))"); },
       "węzłów drzewa"},
      {"a middle checkpoint's root",
       [](auto& t) {
         // The note moved into the row is correctly signed and has a true root, but its text says
         // size 4 where the row says 8.
         t.runSql(
             "UPDATE checkpoints SET note = (SELECT note FROM checkpoints WHERE size = 4) "
             "WHERE size = 8");
       },
       "punkt kontrolny 8: inny dziennik albo rozmiar"},
      {"a middle checkpoint signed over another root",
       [](auto& t) {
         // Signed with the log's own key and with the right name and size, so only the root is
         // wrong. The receipts 4 to 7 all verify, and the message therefore gives the stretch
         // since checkpoint 4 instead of one entry.
         t.runSql(
             "UPDATE checkpoints SET note = ?1 WHERE size = 8",
             signNote(formatCheckpoint({t.signer_.verifier.name, 8, emptyTreeRoot()}), t.signer_));
       },
       "punkt kontrolny 8: korzeń drzewa nie zgadza się z wpisami od 4 do 7"},
      {"the newest checkpoint's signature",
       [](auto& t) { t.runSql("UPDATE checkpoints SET note = note || 'x' WHERE size = 10"); },
       "ostatni punkt kontrolny (10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh log, so no edit carries over to the next one.
    std::filesystem::remove(path_);
    makeLog();
    c.edit(*this);
    const auto checked = check();
    // Also catches an edit whose WHERE matched no row: the log would then be unchanged and pass.
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find(c.named), std::string::npos) << checked.error();
  }
}

// The receipt edited and the tree rebuilt to fit: only the signed roots
// differ, and the signature check of that stretch names the entry.
TEST_F(StoredLogCheckTest, NamesAnEditedReceiptWhoseNodesWereRebuilt) {
  // Receipt and checksum are changed together, or the column comparison would stop the check
  // first. The nodes fit and checkpoint 4 still matches; at size 8 the root differs, the receipts
  // from 4 on are opened, and 6 is the first whose signature fails.
  makeLog([](StoredEntry& entry) {
    if (entry.index != 6) return;
    entry.receipt = replaced(entry.receipt, "SHA-256: a", "SHA-256: b");
    entry.sha256 = "b" + entry.sha256.substr(1);
  });
  const auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("wpis 6: zmieniono potwierdzenie"), std::string::npos)
      << checked.error();
  EXPECT_NE(checked.error().find("punktem kontrolnym 8"), std::string::npos) << checked.error();
}

}  // namespace
