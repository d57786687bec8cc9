#include "witness/witness_store.h"

#include <algorithm>

#include "store/sqlite_statement.h"

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS witnessed(
  origin TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  root BLOB NOT NULL,
  note BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS cosigned_time(
  origin TEXT PRIMARY KEY,
  latest INTEGER NOT NULL) WITHOUT ROWID;
)sql";

}  // namespace

WitnessStore::~WitnessStore() { sqlite3_close(db_); }

std::string WitnessStore::failure(std::string_view what) const {
  return "baza świadka: " + std::string(what) + ": " + sqlite3_errmsg(db_);
}

std::expected<void, std::string> WitnessStore::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(failure(sql));
  return {};
}

std::expected<std::unique_ptr<WitnessStore>, std::string> WitnessStore::open(
    const std::string& path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<WitnessStore> store(new WitnessStore(db));
  if (opened != SQLITE_OK)
    return std::unexpected("nie można otworzyć bazy " + path + ": " +
                           (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 10000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", schema})
    if (auto done = store->execute(sql); !done) return std::unexpected(path + ": " + done.error());
  return store;
}

std::expected<std::optional<WitnessedTree>, std::string> WitnessStore::latest(
    std::string_view origin) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT size, root FROM witnessed WHERE origin = ?1", -1, &raw,
                         nullptr) != SQLITE_OK)
    return std::unexpected(failure("odczyt"));
  const Statement statement(raw);
  bindText(raw, 1, origin);
  const int stepped = sqlite3_step(raw);
  if (stepped == SQLITE_DONE) return std::nullopt;
  if (stepped != SQLITE_ROW) return std::unexpected(failure("odczyt"));
  WitnessedTree tree;
  tree.size = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
  const auto* root = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 1));
  if (!root || sqlite3_column_bytes(raw, 1) != static_cast<int>(tree.root.size()))
    return std::unexpected(failure("zapisany korzeń ma złą długość"));
  std::copy_n(root, tree.root.size(), tree.root.begin());
  return tree;
}

std::expected<void, std::string> WitnessStore::store(std::string_view origin,
                                                     const WitnessedTree& tree,
                                                     std::string_view note) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO witnessed(origin, size, root, note) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(failure("zapis"));
  const Statement statement(raw);
  bindText(raw, 1, origin);
  sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(tree.size));
  sqlite3_bind_blob64(raw, 3, tree.root.data(), tree.root.size(), SQLITE_TRANSIENT);
  sqlite3_bind_blob64(raw, 4, note.data(), note.size(), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) return std::unexpected(failure("zapis"));
  return {};
}

std::expected<std::uint64_t, std::string> WitnessStore::latestTime(std::string_view origin) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT latest FROM cosigned_time WHERE origin = ?1", -1, &raw,
                         nullptr) != SQLITE_OK)
    return std::unexpected(failure("odczyt czasu"));
  const Statement statement(raw);
  bindText(raw, 1, origin);
  const int stepped = sqlite3_step(raw);
  if (stepped == SQLITE_DONE) return 0;
  if (stepped != SQLITE_ROW) return std::unexpected(failure("odczyt czasu"));
  return static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
}

std::expected<void, std::string> WitnessStore::storeTime(std::string_view origin,
                                                         std::uint64_t time) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO cosigned_time(origin, latest) VALUES (?1, ?2)", -1,
                         &raw, nullptr) != SQLITE_OK)
    return std::unexpected(failure("zapis czasu"));
  const Statement statement(raw);
  bindText(raw, 1, origin);
  sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(time));
  if (sqlite3_step(raw) != SQLITE_DONE) return std::unexpected(failure("zapis czasu"));
  return {};
}

std::expected<std::expected<WitnessStore::Accepted, Refusal>, std::string> WitnessStore::decide(
    std::string_view origin, std::string_view note, std::uint64_t now, const Judge& judge) {
  using Decided = std::expected<Accepted, Refusal>;
  const auto stored = latest(origin);
  if (!stored) return std::unexpected(stored.error());
  auto verdict = judge(*stored);
  if (!verdict) return Decided(std::unexpected(std::move(verdict.error())));
  if (*verdict != *stored) {
    if (auto saved = store(origin, *verdict, note); !saved) return std::unexpected(saved.error());
  }
  const auto given = latestTime(origin);
  if (!given) return std::unexpected(given.error());
  if (now > *given) {
    if (auto saved = storeTime(origin, now); !saved) return std::unexpected(saved.error());
  }
  return Decided(Accepted{*verdict, std::max(now, *given)});
}

std::expected<std::expected<WitnessStore::Accepted, Refusal>, std::string> WitnessStore::update(
    std::string_view origin, std::string_view note, std::uint64_t now, const Judge& judge) {
  // IMMEDIATE takes the write lock before the read, so the check sees the
  // state its update replaces.
  if (auto began = execute("BEGIN IMMEDIATE"); !began) return std::unexpected(began.error());
  auto decided = decide(origin, note, now, judge);
  if (!decided) {
    (void)execute("ROLLBACK");
    return decided;
  }
  if (auto committed = execute("COMMIT"); !committed) {
    (void)execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return decided;
}
