#pragma once

// Which checksums the copy holds, for refusing one the log registered twice.
// The store has no index of them, so a lookup there reads the whole table:
// this keeps 8 bytes per entry, a keyed hash of each checksum, sorted, and
// asks the store only on a match. The key is random, so that clients, who
// choose the checksums, cannot make many of them match.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

class KnownChecksums {
 public:
  KnownChecksums();

  std::expected<void, std::string> load(Store& store);

  bool mayHold(std::string_view sha256) const;

  // After a commit of `batches`.
  void add(const std::vector<Batch>& batches);

 private:
  std::uint64_t of(std::string_view sha256) const;

  std::string key_;
  std::vector<std::uint64_t> sorted_;
};
