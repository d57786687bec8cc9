// The store's reads: settings, entries, checkpoints and the tree's nodes,
// one at a time or, for an audit, all of them; and the read snapshot.

#include <cstdint>
#include <cstring>

#include "store/store_statements.h"

namespace {

// Steps SQL queries on the store's SQLite database and turns their rows into plain values. Single
// lookups and counts mostly run statements kept ready in statements_, while the full walks and the
// cosigned lookup prepare their own and hand them to a Statement. An optional result separates
// three outcomes: a row gives a value, SQLITE_DONE gives nullopt, and other codes give an error.
// Entry queries must select idx, sha256, received and receipt in that order, because entryFromRow
// reads columns by position. A caller that wants several reads to agree brackets them with
// beginRead and endRead.
StoredEntry entryFromRow(sqlite3_stmt* row) {
  const std::string checksum = columnBytes(row, 1);
  return {.index = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)),
          .sha256 =
              toLowerHex({reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size()}),
          .received = sqlite3_column_int64(row, 2),
          .receipt = columnBytes(row, 3)};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> Store::setting(std::string_view name) {
  Use query(statements_->getSetting);
  bindText(query, 1, name);
  const int step = sqlite3_step(query);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt ustawienia"));
  // A setting stored as an empty string is still present: the optional holds "", not nullopt.
  return columnBytes(query, 0);
}

std::expected<std::uint64_t, std::string> Store::entryCount() {
  Use query(statements_->countEntries);
  // Unlike in the lookups, SQLITE_DONE is a failure here: a count is expected to yield a row even
  // when it is 0.
  if (sqlite3_step(query) != SQLITE_ROW) return std::unexpected(failure("liczba wpisów"));
  return static_cast<std::uint64_t>(sqlite3_column_int64(query, 0));
}

std::expected<std::optional<StoredEntry>, std::string> Store::findEntry(std::string_view sha256) {
  const auto key = checksumBytes(sha256);
  // A malformed checksum, say one of 63 digits, gets the same answer as an unknown one, and no
  // query is run.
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
  // SQLite integers are signed, so an index above INT64_MAX binds as a negative number: UINT64_MAX
  // becomes -1. entryFromRow casts back the other way.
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

// Prepares its query on each call instead of keeping it in Statements, so a missing table affects
// this call alone.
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
  // The query selects no sequence number, so that field is set to 0 and must not be read as a
  // position.
  return StoredCheckpoint{static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0)),
                          columnBytes(raw, 1), 0};
}

std::expected<std::vector<StoredCheckpoint>, std::string> Store::allCosigned() {
  return cosignedRange(0, SIZE_MAX);
}

std::expected<MerkleHash, std::string> Store::node(int level, std::uint64_t index) {
  Use query(statements_->readNode);
  // A level and index that bindNodeKey rejects skip the query and are reported as a missing node.
  const int step = bindNodeKey(query, level, index) ? sqlite3_step(query) : SQLITE_DONE;
  // An absent node is an error, not nullopt, so callers need no separate check for it.
  if (step == SQLITE_DONE)
    return std::unexpected("baza danych: brak węzła drzewa " + std::to_string(level) + "/" +
                           std::to_string(index));
  if (step != SQLITE_ROW) return std::unexpected(failure("odczyt węzła drzewa"));
  const std::string bytes = columnBytes(query, 0);
  MerkleHash hash{};
  // The copy below always reads hash.size() bytes, so a shorter blob would be read past its end. A
  // longer one would be silently cut.
  if (bytes.size() != hash.size())
    return std::unexpected("baza danych: uszkodzony węzeł drzewa " + std::to_string(level) + "/" +
                           std::to_string(index));
  std::memcpy(hash.data(), bytes.data(), hash.size());
  return hash;
}

std::expected<void, std::string> Store::forEachEntry(
    const std::function<bool(const StoredEntry&)>& visit) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT idx, sha256, received, receipt FROM entries ORDER BY idx", -1,
                         &raw, nullptr) != SQLITE_OK)
    return std::unexpected(failure("odczyt wpisów"));
  const Statement query(raw);
  int step;
  // Entries are passed on one at a time, so the whole table is never held here. A visitor that
  // returns false ends the walk early, and that counts as success.
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
    if (!visit(entryFromRow(query.get()))) return {};
  // The loop also ends on a read error; without this check a partial walk would pass for a
  // complete one.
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
  // After a failure midway the checkpoints gathered so far are dropped, so a caller gets the full
  // list or an error.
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
  // Beginning a read returns no rows, so success is SQLITE_DONE, not SQLITE_ROW.
  if (sqlite3_step(begin) != SQLITE_DONE) return std::unexpected(failure("początek odczytu"));
  return {};
}

void Store::endRead() {
  Use end(statements_->endRead);
  sqlite3_step(end);
}
