// A consistent copy of a live database, through SQLite's online backup.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/store.h"

namespace {

// Closes its handle on every return from copyPages; sqlite3_open_v2 can leave a handle even when
// it fails, and closing null does nothing.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

// Takes the side files along with the database, since a leftover WAL or journal could be applied
// to a later file of the same name.
void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

std::expected<void, std::string> syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Copied before close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::unexpected("nie można zsynchronizować " + path + ": " + reason);
  }
  ::close(fd);
  return {};
}

// Every page of `source` into the empty database `target`, in one step: one
// read transaction, so one committed state, however the writer goes on.
std::expected<void, std::string> copyPages(sqlite3* source, const std::string& target) {
  Connection copy;
  if (sqlite3_open_v2(target.c_str(), &copy.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return std::unexpected("nie można otworzyć " + target + ": " +
                           (copy.db ? sqlite3_errmsg(copy.db) : "brak pamięci"));
  sqlite3_busy_timeout(copy.db, 10000);
  sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source, "main");
  if (!backup) return std::unexpected("kopia bazy: " + std::string(sqlite3_errmsg(copy.db)));
  int stepped = SQLITE_OK;
  // A step of -1 asks for all remaining pages. Busy or locked gets another try, up to 100 with 100
  // ms after each, about 10 seconds of sleep; after the last, stepped still holds that code and
  // the copy fails below.
  for (int tries = 0; tries < 100; ++tries) {
    stepped = sqlite3_backup_step(backup, -1);
    if (stepped != SQLITE_BUSY && stepped != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  // Must come before copy closes, since SQLite won't close a connection with an unfinished backup.
  sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE)
    return std::unexpected("kopia bazy do " + target + ": " + sqlite3_errstr(stepped));
  return {};
}

}  // namespace

// Creating the file exclusively comes first, so the removal at the end can only hit a file this
// call made.
std::expected<void, std::string> Store::copyTo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(errno == EEXIST
                               ? path + ": plik już istnieje; nie zmieniono go"
                               : "nie można utworzyć " + path + ": " + std::strerror(errno));
  ::close(fd);
  auto copied = copyPages(db_, path);
  if (copied) {
    // The copy keeps the log's WAL mode; folded, its file alone is whole.
    auto opened = Store::open(path, Mode::readWrite);
    if (!opened) copied = std::unexpected(opened.error());
    const auto folded = opened ? (*opened)->foldWal(true) : std::expected<bool, std::string>(false);
    if (opened && !folded) copied = std::unexpected(folded.error());
  }
  // The second connection has closed by now, so the sync comes after its last writes.
  if (copied) copied = syncFile(path);
  if (!copied) removeDatabase(path);
  return copied;
}
