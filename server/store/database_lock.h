#pragma once

// One writing process per database. Two `serve` (or `mirror`) processes on
// one database would each keep their own checksum index and record slot and
// hand out the same entry numbers; SQLite's own locks only keep each commit
// whole. So a writing command first takes an exclusive flock(2) on the
// database file, before it writes anything, and keeps it for its life.
// Readers (audit, verify, serve --read-only) take none.
//
// flock locks and the POSIX locks SQLite uses do not meet on Linux, but the
// process's POSIX locks on a file go with any descriptor of it that is
// closed: so the lock must outlive every connection to the database.

#include <expected>
#include <string>

class DatabaseLock {
 public:
  // Takes the lock at once or says which process kind holds it; a database
  // that does not exist is not locked (opening it fails next, as it would).
  static std::expected<DatabaseLock, std::string> take(const std::string& path);

  ~DatabaseLock();
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&&) = delete;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
