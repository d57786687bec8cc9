#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "hex.h"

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

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// A PRAGMA statement stepped to the row of its answer; empty on failure.
Statement pragmaAnswer(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  Statement pragma(raw);
  return sqlite3_step(pragma.get()) == SQLITE_ROW ? std::move(pragma) : nullptr;
}

// Resets a statement when its use ends, however it ends.
class Use {
 public:
  explicit Use(const Statement& statement) : statement_(statement.get()) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator->() const { return statement_; }
  operator sqlite3_stmt*() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

void bindBlob(sqlite3_stmt* statement, int column, const void* data, std::size_t size) {
  sqlite3_bind_blob64(statement, column, data, size, SQLITE_TRANSIENT);
}

void bindText(sqlite3_stmt* statement, int column, std::string_view text) {
  sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string columnBytes(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

std::optional<std::vector<std::uint8_t>> checksumBytes(std::string_view sha256) {
  auto bytes = parseHex(sha256);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

StoredEntry entryFromRow(sqlite3_stmt* row) {
  const std::string checksum = columnBytes(row, 1);
  return {.index = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)),
          .sha256 =
              toLowerHex({reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size()}),
          .received = sqlite3_column_int64(row, 2),
          .receipt = columnBytes(row, 3)};
}

}  // namespace

struct Store::Statements {
  Statement getSetting, putSetting, countEntries, findEntry, entryAt, latestCheckpoint, readNode;
  Statement countNodes;
  Statement insertEntry, insertNode, insertCheckpoint;
  Statement begin, commit, rollback, beginRead, endRead;
};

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

std::expected<std::optional<std::string>, std::string> Store::setting(std::string_view name) {
  Use query(statements_->getSetting);
  bindText(query, 1, name);
  const int step = sqlite3_step(query);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt ustawienia"));
  return columnBytes(query, 0);
}

std::expected<void, std::string> Store::saveSetting(std::string_view name, std::string_view value) {
  Use update(statements_->putSetting);
  bindText(update, 1, name);
  bindText(update, 2, value);
  if (sqlite3_step(update) != SQLITE_DONE) return std::unexpected(failure("zapis ustawienia"));
  return {};
}

std::expected<std::uint64_t, std::string> Store::entryCount() {
  Use query(statements_->countEntries);
  if (sqlite3_step(query) != SQLITE_ROW) return std::unexpected(failure("liczba wpisów"));
  return static_cast<std::uint64_t>(sqlite3_column_int64(query, 0));
}

std::expected<std::optional<StoredEntry>, std::string> Store::findEntry(std::string_view sha256) {
  const auto key = checksumBytes(sha256);
  if (!key) return std::nullopt;
  Use query(statements_->findEntry);
  bindBlob(query, 1, key->data(), key->size());
  const int step = sqlite3_step(query);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt wpisu"));
  return entryFromRow(query);
}

std::expected<std::optional<StoredEntry>, std::string> Store::entryAt(std::uint64_t index) {
  Use query(statements_->entryAt);
  sqlite3_bind_int64(query, 1, static_cast<sqlite3_int64>(index));
  const int step = sqlite3_step(query);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt wpisu"));
  return entryFromRow(query);
}

std::expected<std::optional<StoredCheckpoint>, std::string> Store::latestCheckpoint() {
  Use query(statements_->latestCheckpoint);
  const int step = sqlite3_step(query);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt punktu kontrolnego"));
  return StoredCheckpoint{static_cast<std::uint64_t>(sqlite3_column_int64(query, 0)),
                          columnBytes(query, 1),
                          static_cast<std::uint64_t>(sqlite3_column_int64(query, 2))};
}

std::expected<void, std::string> Store::keepCosigned(std::uint64_t size, std::string_view note) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO cosigned(size, note) VALUES (?1, ?2)", -1, &raw,
                     nullptr);
  const Statement insert(raw);
  if (!insert) return std::unexpected(failure("zapis kontrasygnowanego punktu kontrolnego"));
  sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(size));
  sqlite3_bind_blob(raw, 2, note.data(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE)
    return std::unexpected(failure("zapis kontrasygnowanego punktu kontrolnego"));
  return {};
}

std::expected<std::optional<StoredCheckpoint>, std::string> Store::latestCosigned() {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "SELECT size, note FROM cosigned ORDER BY size DESC LIMIT 1", -1, &raw,
                     nullptr);
  const Statement query(raw);
  if (!query) {
    // An earlier tq-collect's database, opened read-only, has no such table.
    if (std::string_view(sqlite3_errmsg(db_)).starts_with("no such table")) return std::nullopt;
    return std::unexpected(failure("odczyt kontrasygnowanego punktu kontrolnego"));
  }
  const int step = sqlite3_step(raw);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW)
    return std::unexpected(failure("odczyt kontrasygnowanego punktu kontrolnego"));
  return StoredCheckpoint{static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0)),
                          columnBytes(raw, 1), 0};
}

std::expected<std::vector<StoredCheckpoint>, std::string> Store::allCosigned() {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "SELECT size, note FROM cosigned ORDER BY size", -1, &raw, nullptr);
  const Statement query(raw);
  std::vector<StoredCheckpoint> kept;
  if (!query) {
    if (std::string_view(sqlite3_errmsg(db_)).starts_with("no such table")) return kept;
    return std::unexpected(failure("odczyt kontrasygnowanych punktów kontrolnych"));
  }
  int step;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW)
    kept.push_back(
        {static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0)), columnBytes(raw, 1), 0});
  if (step != SQLITE_DONE)
    return std::unexpected(failure("odczyt kontrasygnowanych punktów kontrolnych"));
  return kept;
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

std::expected<MerkleHash, std::string> Store::node(int level, std::uint64_t index) {
  Use query(statements_->readNode);
  const int step = bindNodeKey(query, level, index) ? sqlite3_step(query) : SQLITE_DONE;
  if (step == SQLITE_DONE)
    return std::unexpected("baza danych: brak węzła drzewa " + std::to_string(level) + "/" +
                           std::to_string(index));
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt węzła drzewa"));
  const std::string bytes = columnBytes(query, 0);
  MerkleHash hash{};
  if (bytes.size() != hash.size())
    return std::unexpected("baza danych: uszkodzony węzeł drzewa " + std::to_string(level) + "/" +
                           std::to_string(index));
  std::memcpy(hash.data(), bytes.data(), hash.size());
  return hash;
}

std::expected<void, std::string> Store::insertAll(const Batch& batch) {
  for (const StoredEntry& entry : batch.entries) {
    const auto key = checksumBytes(entry.sha256);
    if (!key) return std::unexpected("baza danych: nieprawidłowa suma kontrolna " + entry.sha256);
    Use insert(statements_->insertEntry);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(entry.index));
    bindBlob(insert, 2, key->data(), key->size());
    sqlite3_bind_int64(insert, 3, entry.received);
    bindBlob(insert, 4, entry.receipt.data(), entry.receipt.size());
    if (sqlite3_step(insert) != SQLITE_DONE) return std::unexpected(failure("zapis wpisu"));
  }
  for (const StoredNode& node : batch.nodes) {
    Use insert(statements_->insertNode);
    if (!bindNodeKey(insert, node.level, node.index))
      return std::unexpected("baza danych: węzeł drzewa poza zakresem");
    bindBlob(insert, 3, node.hash.data(), node.hash.size());
    if (sqlite3_step(insert) != SQLITE_DONE) return std::unexpected(failure("zapis węzła drzewa"));
  }
  Use insert(statements_->insertCheckpoint);
  sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(batch.checkpoint.size));
  bindBlob(insert, 2, batch.checkpoint.note.data(), batch.checkpoint.note.size());
  if (sqlite3_step(insert) != SQLITE_DONE)
    return std::unexpected(failure("zapis punktu kontrolnego"));
  if (sqlite3_changes(db_) != 1)
    return std::unexpected("baza danych: punkt kontrolny " + std::to_string(batch.checkpoint.size) +
                           " nie jest większy niż ostatni zapisany");
  return {};
}

std::expected<void, std::string> Store::commit(const Batch& batch) {
  {
    Use begin(statements_->begin);
    if (sqlite3_step(begin) != SQLITE_DONE) return std::unexpected(failure("początek transakcji"));
  }
  auto inserted = insertAll(batch);
  if (inserted) {
    Use commit(statements_->commit);
    if (sqlite3_step(commit) == SQLITE_DONE) return {};
    inserted = std::unexpected(failure("zatwierdzenie transakcji"));
  }
  // A failed COMMIT may leave the transaction open (SQLITE_FULL, SQLITE_BUSY).
  if (!sqlite3_get_autocommit(db_)) {
    Use rollback(statements_->rollback);
    sqlite3_step(rollback);
  }
  return inserted;
}

std::expected<void, std::string> Store::forEachEntry(
    const std::function<bool(const StoredEntry&)>& visit) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT idx, sha256, received, receipt FROM entries ORDER BY idx", -1,
                         &raw, nullptr) != SQLITE_OK)
    return std::unexpected(failure("odczyt wpisów"));
  const Statement query(raw);
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
    if (!visit(entryFromRow(query.get()))) return {};
  if (step != SQLITE_DONE) return std::unexpected(failure("odczyt wpisów"));
  return {};
}

std::expected<std::vector<StoredCheckpoint>, std::string> Store::allCheckpoints() {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT size, note, seq FROM checkpoints ORDER BY seq", -1, &raw,
                         nullptr) != SQLITE_OK)
    return std::unexpected(failure("odczyt punktów kontrolnych"));
  const Statement query(raw);
  std::vector<StoredCheckpoint> checkpoints;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
    checkpoints.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 0)),
                           columnBytes(query.get(), 1),
                           static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 2))});
  if (step != SQLITE_DONE) return std::unexpected(failure("odczyt punktów kontrolnych"));
  return checkpoints;
}

std::expected<std::uint64_t, std::string> Store::nodeCount() {
  Use query(statements_->countNodes);
  if (sqlite3_step(query) != SQLITE_ROW) return std::unexpected(failure("liczba węzłów drzewa"));
  return static_cast<std::uint64_t>(sqlite3_column_int64(query, 0));
}

std::expected<void, std::string> Store::beginRead() {
  Use begin(statements_->beginRead);
  if (sqlite3_step(begin) != SQLITE_DONE) return std::unexpected(failure("początek odczytu"));
  return {};
}

void Store::endRead() {
  Use end(statements_->endRead);
  sqlite3_step(end);
}
