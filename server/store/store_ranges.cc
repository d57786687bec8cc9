// The store's range reads for the tiled read API. Each query is prepared
// per call: a tile is a few hundred rows, so the preparation does not show.

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "hex.h"
#include "store/sqlite_statement.h"
#include "store/store.h"

namespace {

// SQLite integers are signed, so larger values stop at INT64_MAX. A plain cast would turn 2^63
// into a negative number, which as a lower bound matches every index and as a LIMIT means no
// limit.
sqlite3_int64 asColumn(std::uint64_t value) {
  return static_cast<sqlite3_int64>(std::min<std::uint64_t>(value, INT64_MAX));
}

// Runs `sql` with its integer parameters and hands every row to `row`, which
// returns false when the row is damaged.
std::expected<void, std::string> eachRow(sqlite3* db, const char* sql,
                                         std::initializer_list<sqlite3_int64> parameters,
                                         const std::function<bool(sqlite3_stmt*)>& row,
                                         std::string_view what) {
  // Runs before query is finalised, so the message is still that of the call that failed.
  const auto failed = [&] {
    return std::unexpected("baza danych: " + std::string(what) + ": " + sqlite3_errmsg(db));
  };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return failed();
  const Statement query(raw);
  int column = 0;
  for (const sqlite3_int64 parameter : parameters)
    sqlite3_bind_int64(query.get(), ++column, parameter);
  int step;
  // A refused row ends the scan with a fixed text, since SQLite has no error of its own to report
  // for it.
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
    if (!row(query.get()))
      return std::unexpected("baza danych: " + std::string(what) + ": uszkodzony wiersz");
  // The loop also ends on an error or a busy database; only SQLITE_DONE means that the rows ran
  // out.
  if (step != SQLITE_DONE) return failed();
  return {};
}

}  // namespace

// One read per node: in the current form a level's nodes are not neighbours.
std::expected<std::vector<MerkleHash>, std::string> Store::nodeRange(int level, std::uint64_t first,
                                                                     std::uint64_t count) {
  std::vector<MerkleHash> hashes;
  // The difference counts the nodes done, so the bound needs no first + count, which could
  // overflow: first 256 and count 256 read 256 to 511.
  for (std::uint64_t index = first; index - first < count; ++index) {
    auto hash = node(level, index);
    if (!hash) break;
    hashes.push_back(*hash);
  }
  return hashes;
}

// Binds a half-open range: first 512 and count 256 become 512 and 768, giving entries 512 to 767.
std::expected<std::vector<StoredEntry>, std::string> Store::entryRange(std::uint64_t first,
                                                                       std::uint64_t count) {
  std::vector<StoredEntry> entries;
  auto read = eachRow(
      db_,
      "SELECT idx, sha256, received, receipt FROM entries WHERE idx >= ?1 AND idx < ?2 "
      "ORDER BY idx",
      {asColumn(first), asColumn(first + count)},
      [&](sqlite3_stmt* row) {
        const std::string checksum = columnBytes(row, 1);
        // The column holds the raw 32 bytes, which become the 64 hex digits of StoredEntry.
        // Another length fails the whole read, and the entries gathered so far are dropped.
        if (checksum.size() != 32) return false;
        entries.push_back(
            {.index = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)),
             .sha256 = toLowerHex(
                 {reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size()}),
             .received = sqlite3_column_int64(row, 2),
             .receipt = columnBytes(row, 3)});
        return true;
      },
      "odczyt wpisów");
  if (!read) return std::unexpected(read.error());
  return entries;
}

std::expected<void, std::string> Store::forEachChecksum(
    std::uint64_t first,
    const std::function<void(std::uint64_t, const std::array<std::uint8_t, 32>&)>& visit) {
  // One buffer serves all rows, so visit must copy a checksum it wants to keep past its call.
  std::array<std::uint8_t, 32> checksum{};
  // Rows go to visit as they are read, so when the scan fails midway, visit has already seen the
  // earlier ones.
  return eachRow(
      db_, "SELECT idx, sha256 FROM entries WHERE idx >= ?1 ORDER BY idx", {asColumn(first)},
      [&](sqlite3_stmt* row) {
        // Checked before the copy, which reads exactly 32 bytes; a NULL column counts as 0 bytes
        // and is refused.
        if (sqlite3_column_bytes(row, 1) != static_cast<int>(checksum.size())) return false;
        std::memcpy(checksum.data(), sqlite3_column_blob(row, 1), checksum.size());
        visit(static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)), checksum);
        return true;
      },
      "odczyt sum kontrolnych");
}

// Both bounds are inclusive, and sequence stays 0 in the results because the query doesn't read
// seq.
std::expected<std::vector<StoredCheckpoint>, std::string> Store::checkpointRange(
    std::uint64_t smallest, std::uint64_t largest) {
  std::vector<StoredCheckpoint> checkpoints;
  auto read = eachRow(
      db_, "SELECT size, note FROM checkpoints WHERE size >= ?1 AND size <= ?2 ORDER BY size",
      {asColumn(smallest), asColumn(largest)},
      [&](sqlite3_stmt* row) {
        StoredCheckpoint& checkpoint = checkpoints.emplace_back();
        checkpoint.size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0));
        checkpoint.note = columnBytes(row, 1);
        return true;
      },
      "odczyt punktów kontrolnych");
  if (!read) return std::unexpected(read.error());
  return checkpoints;
}

// smallest is a size to start from, not a position: with sizes 5, 9 and 20 kept, smallest 6 and
// count 2 give 9 and 20.
std::expected<std::vector<StoredCheckpoint>, std::string> Store::cosignedRange(
    std::uint64_t smallest, std::size_t count) {
  std::vector<StoredCheckpoint> kept;
  auto read = eachRow(
      db_, "SELECT size, note FROM cosigned WHERE size >= ?1 ORDER BY size LIMIT ?2",
      {asColumn(smallest), asColumn(count)},
      [&](sqlite3_stmt* row) {
        kept.push_back(
            {static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)), columnBytes(row, 1), 0});
        return true;
      },
      "odczyt kontrasygnowanych punktów kontrolnych");
  // A missing table fails in eachRow's prepare, before any row is read, so kept is empty and the
  // connection's message still names the cause.
  if (!read) {
    // An earlier tq-collect's database, opened read-only, has no such table.
    if (std::string_view(sqlite3_errmsg(db_)).starts_with("no such table")) return kept;
    return std::unexpected(read.error());
  }
  return kept;
}

std::expected<std::vector<std::uint64_t>, std::string> Store::newestCosignedSizes(
    std::size_t count) {
  std::vector<std::uint64_t> sizes;
  auto read = eachRow(
      db_, "SELECT size FROM cosigned ORDER BY size DESC LIMIT ?1", {asColumn(count)},
      [&](sqlite3_stmt* row) {
        sizes.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)));
        return true;
      },
      "odczyt kontrasygnowanych punktów kontrolnych");
  if (!read) {
    // An earlier tq-collect's database, opened read-only, has no such table.
    if (std::string_view(sqlite3_errmsg(db_)).starts_with("no such table")) return sizes;
    return std::unexpected(read.error());
  }
  return sizes;
}
