#include "store/checksum_index.h"

#include <algorithm>
#include <mutex>

#include "hex.h"
#include "store/store.h"

namespace {

std::optional<ChecksumIndex::Checksum> checksumFromHex(std::string_view sha256) {
  const auto bytes = parseHex(sha256);
  if (!bytes || bytes->size() != ChecksumIndex::Checksum{}.size()) return std::nullopt;
  ChecksumIndex::Checksum checksum{};
  std::copy(bytes->begin(), bytes->end(), checksum.begin());
  return checksum;
}

}  // namespace

std::optional<std::uint64_t> ChecksumIndex::find(std::string_view sha256) const {
  const auto checksum = checksumFromHex(sha256);
  if (!checksum) return std::nullopt;
  const std::shared_lock lock(mutex_);
  const auto found = entries_.find(*checksum);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::uint64_t ChecksumIndex::size() const {
  const std::shared_lock lock(mutex_);
  return size_;
}

void ChecksumIndex::extend(std::span<const StoredEntry> entries) {
  const std::unique_lock lock(mutex_);
  for (const StoredEntry& entry : entries)
    if (entry.index == size_) addLocked(entry);
}

std::optional<std::uint64_t> ChecksumIndex::addNext(const StoredEntry& entry) {
  const std::unique_lock lock(mutex_);
  return addLocked(entry);
}

std::optional<std::uint64_t> ChecksumIndex::addLocked(const StoredEntry& entry) {
  const auto checksum = checksumFromHex(entry.sha256);
  if (checksum) return addLocked(entry.index, *checksum);
  size_ = entry.index + 1;  // counted, but no lookup can name it
  return std::nullopt;
}

std::optional<std::uint64_t> ChecksumIndex::addLocked(std::uint64_t index,
                                                      const Checksum& checksum) {
  size_ = index + 1;
  const auto [at, added] = entries_.try_emplace(checksum, index);
  if (added) return std::nullopt;
  return at->second;
}

std::expected<void, std::string> ChecksumIndex::catchUp(Store& store) {
  const std::unique_lock lock(mutex_);
  std::optional<std::uint64_t> gapAt;
  auto read = store.forEachChecksum(size_, [&](std::uint64_t index, const Checksum& checksum) {
    // Numbers follow each other: after a gap, nothing can be placed.
    if (gapAt || index != size_) {
      gapAt = gapAt.value_or(size_);
      return;
    }
    addLocked(index, checksum);
  });
  if (!read) return read;
  if (gapAt) return std::unexpected("baza danych: brak wpisu " + std::to_string(*gapAt));
  return {};
}
