#pragma once

// What a reading command (audit, verify) reads: the log's published key
// (--vkey), and its database (--db) opened read-only and held at one
// committed state for the whole command.

#include <expected>
#include <memory>
#include <string>

#include "log/note.h"
#include "store/read_snapshot.h"
#include "store/store.h"

class LogSnapshot {
 public:
  // On failure, the reason is told and the exit status comes back: 2 for a
  // key that cannot be loaded (a wrong command line), 1 for a database that
  // cannot be read.
  static std::expected<LogSnapshot, int> open(const std::string& dbPath,
                                              const std::string& verifierKey);
  Store& store() const { return *store_; }
  const NoteVerifier& verifier() const { return verifier_; }

 private:
  LogSnapshot(NoteVerifier verifier, std::unique_ptr<Store> store);
  NoteVerifier verifier_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ReadSnapshot> snapshot_;  // after the store: ends before it closes
};
