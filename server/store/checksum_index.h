#pragma once

// Which entry holds each registered checksum, kept in memory. The entries
// table has no index on its checksums: their keys are random, so such an
// index put a page of its own into every commit for each new entry, most of
// what a registration cost the disk. A sorted map rather than a hash table:
// the checksums are whatever clients send, and none of them can make a
// lookup slow. It costs about 80 bytes an entry (checksum-index-bench).
// The log, verify, audit and the mirror (for a copy's committed entries) all
// keep their checksums here.
//
// Entries are numbered 0, 1, 2, ... and the index always holds a prefix of
// them. Whoever reads the log (the writer after its commit, a reader in its
// snapshot) extends it from where it ends, so threads may share one index.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

class Store;
struct StoredEntry;

class ChecksumIndex {
 public:
  using Checksum = std::array<std::uint8_t, 32>;

  // The entry registered with `sha256` (64 hex digits); nothing if none is
  // indexed or the text is no checksum.
  std::optional<std::uint64_t> find(std::string_view sha256) const;

  // How many entries, from 0 on, are indexed.
  std::uint64_t size() const;

  // Indexes `entries`, which follow each other from any index on; those
  // already indexed are skipped. A checksum that an earlier entry holds
  // keeps that entry.
  void extend(std::span<const StoredEntry> entries);

  // Indexes the entries `store` holds beyond this index (in the caller's
  // read transaction, if it has one).
  std::expected<void, std::string> catchUp(Store& store);

  // Indexes `entry` as the last one so far and gives the earlier entry that
  // holds its checksum, if any: for a check that walks the whole log.
  std::optional<std::uint64_t> addNext(const StoredEntry& entry);

 private:
  std::optional<std::uint64_t> addLocked(const StoredEntry& entry);
  std::optional<std::uint64_t> addLocked(std::uint64_t index, const Checksum& checksum);

  mutable std::shared_mutex mutex_;
  std::map<Checksum, std::uint64_t> entries_;
  std::uint64_t size_ = 0;
};
