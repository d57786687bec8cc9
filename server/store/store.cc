// Opening the store: the database file, the forms of its tables, WAL, the
// prepared statements, and the key a node is stored under in either form.

#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "store/store_statements.h"

namespace {

// A new database's form. Both trees grow at their right end, so a batch
// touches few pages: nodes are numbered in the order they are made (see
// madeOrder) and checkpoints are keyed by size. user_version 1 marks it.
constexpr const char* schema = R"sql(
CREATE TABLE settings(
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE entries(
  idx INTEGER PRIMARY KEY,
  sha256 BLOB NOT NULL,
  received INTEGER NOT NULL,
  receipt BLOB NOT NULL);
CREATE TABLE nodes(
  id INTEGER PRIMARY KEY,
  hash BLOB NOT NULL);
CREATE TABLE checkpoints(
  size INTEGER PRIMARY KEY,
  seq INTEGER NOT NULL,
  note BLOB NOT NULL);
PRAGMA user_version=1;
)sql";

// Made on every writing open, so that databases of either form have it.
constexpr const char* cosignedTable = R"sql(
CREATE TABLE IF NOT EXISTS cosigned(
  size INTEGER PRIMARY KEY,
  note BLOB NOT NULL);
)sql";

// The first form, which databases made before it keep: nodes keyed by level
// and index (a commit touched a page at every level of the tree) and
// checkpoints by sequence with a unique index on size; the oldest also have
// a unique index on the checksums, which nothing needs any more. Everything
// else reads and writes both forms alike.
constexpr int firstForm = 0;
constexpr int currentForm = 1;
constexpr const char* readNodeFirstForm = "SELECT hash FROM nodes WHERE level = ?1 AND idx = ?2";
constexpr const char* insertNodeFirstForm =
    "INSERT INTO nodes(level, idx, hash) VALUES (?1, ?2, ?3)";

// A node's place in the order the tree makes nodes: each leaf, followed by
// the nodes it completes, lowest first. Leaves 0..m-1 make 2m - popcount(m)
// nodes in all, and a node of `level` is completed by leaf (index+1)*2^level - 1.
std::uint64_t madeOrder(int level, std::uint64_t index) {
  const std::uint64_t lastLeaf = ((index + 1) << level) - 1;
  return 2 * lastLeaf - static_cast<std::uint64_t>(std::popcount(lastLeaf)) +
         static_cast<std::uint64_t>(level);
}

// A PRAGMA statement stepped to the row of its answer; empty on failure.
Statement pragmaAnswer(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  Statement pragma(raw);
  return sqlite3_step(pragma.get()) == SQLITE_ROW ? std::move(pragma) : nullptr;
}

}  // namespace

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() {
  statements_.reset();
  sqlite3_close(db_);
}

std::string Store::failure(std::string_view what) const {
  return "baza danych: " + std::string(what) + ": " + sqlite3_errmsg(db_);
}

std::expected<void, std::string> Store::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(failure("polecenie"));
  return {};
}

namespace {

// Makes the (empty) file for a new database, never touching an existing one:
// SQLite itself cannot refuse to open what is already there.
std::expected<void, std::string> createEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(errno == EEXIST
                               ? path + ": plik już istnieje; nie zmieniono go"
                               : "nie można utworzyć bazy " + path + ": " + std::strerror(errno));
  ::close(fd);
  return {};
}

std::expected<void, std::string> requireExisting(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return {};
  if (errno == ENOENT)
    return std::unexpected("baza " + path +
                           " nie istnieje; nowy, pusty dziennik zakłada polecenie "
                           "tq-collect init --db " +
                           path + " --key PLIK");
  return std::unexpected("nie można otworzyć bazy " + path + ": " + std::strerror(errno));
}

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::string& path, Mode mode) {
  if (mode != Mode::create) {
    if (auto exists = requireExisting(path); !exists) return std::unexpected(exists.error());
    return connect(path, mode);
  }
  if (auto made = createEmptyFile(path); !made) return std::unexpected(made.error());
  auto store = connect(path, mode);
  if (!store) {
    // Only what this call made goes: the file was new.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  }
  return store;
}

std::expected<std::unique_ptr<Store>, std::string> Store::connect(const std::string& path,
                                                                  Mode mode) {
  const int flags =
      (mode == Mode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  std::unique_ptr<Store> store(new Store(db));
  if (opened != SQLITE_OK)
    return std::unexpected("nie można otworzyć bazy " + path + ": " +
                           (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 10000);
  // An existing file must be a log before anything is written to it.
  if (mode != Mode::create) {
    if (auto prepared = store->prepareStatements(); !prepared)
      return std::unexpected(path + ": to nie jest baza tq-collect (" + prepared.error() + ")");
  }
  // Set before the file takes its first page: a commit writes whole pages,
  // and a batch of registrations changes a few hundred bytes in each.
  if (mode == Mode::create) {
    if (auto done = store->execute("PRAGMA page_size=1024"); !done)
      return std::unexpected(done.error());
  }
  if (mode != Mode::readOnly) {
    if (auto wal = store->requireWal(); !wal) return std::unexpected(path + ": " + wal.error());
    if (auto done = store->execute("PRAGMA synchronous=FULL"); !done)
      return std::unexpected(done.error());
  }
  if (mode == Mode::create) {
    if (auto done = store->execute(schema); !done) return std::unexpected(done.error());
    if (auto prepared = store->prepareStatements(); !prepared)
      return std::unexpected(prepared.error());
  }
  if (mode != Mode::readOnly)
    if (auto done = store->execute(cosignedTable); !done) return std::unexpected(done.error());
  return store;
}

// Without WAL (a file system without shared memory, say) SQLite quietly stays
// in rollback mode, where every proof being read blocks the writer's commit.
std::expected<void, std::string> Store::requireWal() {
  const Statement pragma = pragmaAnswer(db_, "PRAGMA journal_mode=WAL");
  if (!pragma) return std::unexpected(failure("tryb dziennika"));
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(pragma.get(), 0));
  const std::string got = mode ? mode : "";
  if (got != "wal")
    return std::unexpected("SQLite nie może tu użyć trybu WAL (tryb dziennika: " + got +
                           "); baza musi leżeć w lokalnym systemie plików");
  return {};
}

std::expected<bool, std::string> Store::foldWal(bool truncate) {
  int logFrames = 0;
  int folded = 0;
  const int done = sqlite3_wal_checkpoint_v2(
      db_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, &logFrames,
      &folded);
  if (done == SQLITE_BUSY) return false;
  if (done != SQLITE_OK) return std::unexpected(failure("przeniesienie WAL do pliku bazy"));
  return logFrames == folded;
}

std::expected<void, std::string> foldWalAtStop(const std::string& path) {
  auto store = Store::open(path, Store::Mode::readWrite);
  if (!store) return std::unexpected(store.error());
  const auto folded = (*store)->foldWal(true);
  if (!folded) return std::unexpected(folded.error());
  if (!*folded)
    return std::unexpected(path + ": część zapisów została tylko w " + path +
                           "-wal (czytelnik trzymał starszy stan); plik bazy sam nie jest pełny");
  return {};
}

std::expected<int, std::string> Store::readForm() {
  const Statement pragma = pragmaAnswer(db_, "PRAGMA user_version");
  if (!pragma) return std::unexpected(failure("odczyt wersji bazy"));
  return sqlite3_column_int(pragma.get(), 0);
}

std::expected<void, std::string> Store::prepareStatements() {
  const auto form = readForm();
  if (!form) return std::unexpected(form.error());
  if (*form != firstForm && *form != currentForm)
    return std::unexpected("nieznana wersja bazy " + std::to_string(*form) +
                           " (z nowszego tq-collect?)");
  form_ = *form;
  statements_ = std::make_unique<Statements>();
  const bool first = form_ == firstForm;
  const std::pair<Statement*, const char*> all[] = {
      {&statements_->getSetting, "SELECT value FROM settings WHERE name = ?1"},
      {&statements_->putSetting, "INSERT OR REPLACE INTO settings(name, value) VALUES (?1, ?2)"},
      {&statements_->countEntries, "SELECT count(*) FROM entries"},
      {&statements_->findEntry,
       "SELECT idx, sha256, received, receipt FROM entries WHERE sha256 = ?1"},
      {&statements_->entryAt, "SELECT idx, sha256, received, receipt FROM entries WHERE idx = ?1"},
      {&statements_->latestCheckpoint,
       "SELECT size, note, seq FROM checkpoints ORDER BY size DESC LIMIT 1"},
      {&statements_->readNode, first ? readNodeFirstForm : "SELECT hash FROM nodes WHERE id = ?1"},
      {&statements_->insertEntry,
       "INSERT INTO entries(idx, sha256, received, receipt) VALUES (?1, ?2, ?3, ?4)"},
      {&statements_->insertNode,
       first ? insertNodeFirstForm : "INSERT INTO nodes(id, hash) VALUES (?1, ?3)"},
      {&statements_->countNodes, "SELECT count(*) FROM nodes"},
      // Sizes only grow, so the largest size's checkpoint is the last signed.
      {&statements_->insertCheckpoint,
       "INSERT INTO checkpoints(seq, size, note) "
       "SELECT coalesce((SELECT seq + 1 FROM checkpoints ORDER BY size DESC LIMIT 1), 0), ?1, ?2 "
       "WHERE ?1 > coalesce((SELECT max(size) FROM checkpoints), -1)"},
      {&statements_->begin, "BEGIN IMMEDIATE"},
      {&statements_->commit, "COMMIT"},
      {&statements_->rollback, "ROLLBACK"},
      {&statements_->beginRead, "BEGIN DEFERRED"},
      {&statements_->endRead, "COMMIT"},
  };
  for (const auto& [statement, sql] : all) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
      return std::unexpected(failure("przygotowanie zapytania"));
    statement->reset(raw);
  }
  return {};
}

// No tree reaches 2^62 leaves, so no key of a stored node lies beyond.
bool Store::bindNodeKey(sqlite3_stmt* statement, int level, std::uint64_t index) const {
  constexpr std::uint64_t leafLimit = std::uint64_t{1} << 62;
  if (level < 0 || level >= 62 || index >= (leafLimit >> level)) return false;
  if (form_ == firstForm) {
    sqlite3_bind_int(statement, 1, level);
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(index));
  } else {
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(madeOrder(level, index)));
  }
  return true;
}
