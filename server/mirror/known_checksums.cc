/*
 * Keeps a sorted in-memory list of keyed 8-byte hashes, so that a lookup is a binary search.
 * load() fills it from the store and add() merges in later batches; both leave it sorted, which
 * mayHold() depends on.
 */
#include "mirror/known_checksums.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "log/merkle.h"

KnownChecksums::KnownChecksums() {
  std::random_device random;
  for (int i = 0; i < 4; ++i) {
    const unsigned word = random();
    key_.append(reinterpret_cast<const char*>(&word), sizeof word);
  }
}

std::expected<void, std::string> KnownChecksums::load(Store& store) {
  auto read = store.forEachEntry([&](const StoredEntry& entry) {
    sorted_.push_back(of(entry.sha256));
    return true;
  });
  std::sort(sorted_.begin(), sorted_.end());
  return read;
}

bool KnownChecksums::mayHold(std::string_view sha256) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), of(sha256));
}

void KnownChecksums::add(const std::vector<Batch>& batches) {
  // Only the new tail is sorted, then merged with the sorted front: {2, 9} and {7, 4} become {2,
  // 4, 7, 9}.
  const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
  for (const Batch& batch : batches)
    for (const StoredEntry& entry : batch.entries) sorted_.push_back(of(entry.sha256));
  std::sort(sorted_.begin() + middle, sorted_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
}

std::uint64_t KnownChecksums::of(std::string_view sha256) const {
  const MerkleHash hash = leafHash(key_ + std::string(sha256));
  std::uint64_t value = 0;
  // Keeps the hash's first 8 bytes in the machine's own order.
  std::memcpy(&value, hash.data(), sizeof value);
  return value;
}
