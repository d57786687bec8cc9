// The store's writes: settings, the cosigned checkpoints, and batches, one
// or several in a transaction that commits all of them or none.

#include "log/witness_lines.h"
#include "store/store_statements.h"

// Opens no transaction, so outside one SQLite commits the single statement by itself. Saving a
// name again replaces its value: after "one" and then "two" under "key", the store test reads back
// "two".
std::expected<void, std::string> Store::saveSetting(std::string_view name, std::string_view value) {
  Use update(statements_->putSetting);
  bindText(update, 1, name);
  bindText(update, 2, value);
  if (sqlite3_step(update) != SQLITE_DONE) return std::unexpected(failure("zapis ustawienia"));
  return {};
}

std::expected<std::size_t, std::string> Store::keepCosigned(std::uint64_t size,
                                                            std::string_view note,
                                                            const CheckpointSigners& signers) {
  // The third field is only filled in: the overload for several notes reads nothing but size and
  // note.
  return keepCosigned(std::vector<StoredCheckpoint>{{size, std::string(note), 0}}, signers);
}

std::expected<std::size_t, std::string> Store::keepCosigned(
    const std::vector<StoredCheckpoint>& notes, const CheckpointSigners& signers) {
  // Takes the write lock before anything is read. keepOneCosigned reads the kept note, merges and
  // writes it back, so another connection must not write in between.
  if (auto begun = execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  // Holds the running sum of dropped lines until something fails, and the error after that. The
  // loop has to leave as soon as it stores an error, because the next addition dereferences the
  // value.
  std::expected<std::size_t, std::string> dropped = 0;
  for (const StoredCheckpoint& kept : notes) {
    const auto one = keepOneCosigned(kept.size, kept.note, signers);
    if (!one) {
      dropped = std::unexpected(one.error());
      // Leaves the loop instead of returning, so that the rollback below still runs for the notes
      // already written.
      break;
    }
    *dropped += *one;
  }
  if (dropped)
    if (auto committed = execute("COMMIT"); !committed)
      dropped = std::unexpected(committed.error());
  // Autocommit is off only while a transaction is open. After a good COMMIT, or an error on which
  // SQLite rolled back by itself, there is nothing left to undo.
  if (!sqlite3_get_autocommit(db_)) execute("ROLLBACK");
  return dropped;
}

// Within a transaction: the note by the witness-line rule, merged with the
// one kept of its size; written only when that changes it.
std::expected<std::size_t, std::string> Store::keepOneCosigned(std::uint64_t size,
                                                               std::string_view note,
                                                               const CheckpointSigners& signers) {
  const auto kept = cosignedRange(size, 1);
  if (!kept) return std::unexpected(kept.error());
  // A view into the row held by `kept`, which therefore has to live until the merge and the
  // comparison below are done. It stays empty when no note of exactly this size is kept; a row of
  // another size must not be merged in.
  std::optional<std::string_view> keptNote;
  if (!kept->empty() && kept->front().size == size) keptNote = kept->front().note;
  const auto merged = keepWitnessLines(keptNote, note, signers);
  if (!merged)
    return std::unexpected("kontrasygnowany punkt kontrolny " + std::to_string(size) + ": " +
                           merged.error());
  // Nothing new to store, so the row is left alone, but the caller still gets the count of lines
  // dropped from the note it offered.
  if (keptNote && merged->note == *keptNote) return merged->dropped;
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO cosigned(size, note) VALUES (?1, ?2)", -1, &raw,
                     nullptr);
  const Statement write(raw);
  // The result code of the prepare is not kept: on an error SQLite sets the statement pointer to
  // null, and that is what is tested here.
  if (!write) return std::unexpected(failure("zapis kontrasygnowanego punktu kontrolnego"));
  sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(size));
  bindBlob(raw, 2, merged->note.data(), merged->note.size());
  if (sqlite3_step(raw) != SQLITE_DONE)
    return std::unexpected(failure("zapis kontrasygnowanego punktu kontrolnego"));
  return merged->dropped;
}

// Needs a transaction opened by the caller. It returns at the first row that fails and leaves the
// rows before it in place, so the caller has to roll back.
std::expected<void, std::string> Store::insertAll(const Batch& batch) {
  for (const StoredEntry& entry : batch.entries) {
    // The checksum is hex text in memory and bytes in the table; text that does not convert fails
    // the batch before its row is bound.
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
  // The insert can finish without an error and yet add no row, as for a second checkpoint of a
  // size already stored, so the number of changed rows decides. It has to be read before another
  // statement changes rows on this connection.
  if (sqlite3_changes(db_) != 1)
    return std::unexpected("baza danych: punkt kontrolny " + std::to_string(batch.checkpoint.size) +
                           " nie jest większy niż ostatni zapisany");
  return {};
}

std::expected<void, std::string> Store::commit(const Batch& batch) {
  {
    // The inner block ends the use of the begin statement before the first insert.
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
    // A failed insert comes here too. The result of the rollback is ignored, so the caller gets
    // the error that caused it.
    Use rollback(statements_->rollback);
    sqlite3_step(rollback);
  }
  return inserted;
}

// Batches go in by the order given, and each checkpoint is measured against those inserted before
// it in the same transaction, so they must be in log order. An empty vector commits an empty
// transaction and succeeds.
std::expected<void, std::string> Store::commitAll(const std::vector<Batch>& batches) {
  if (auto begun = execute("BEGIN IMMEDIATE"); !begun) return begun;
  std::expected<void, std::string> done;
  for (const Batch& batch : batches)
    if (done = insertAll(batch); !done) break;
  if (done) done = execute("COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_FULL, SQLITE_BUSY).
  if (!sqlite3_get_autocommit(db_)) execute("ROLLBACK");
  return done;
}
