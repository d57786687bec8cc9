/*
 * Answers reads of the log from one store connection, which mutex_ lets one caller use at a time.
 * Proofs and tiles first fetch the published checkpoint, then open a snapshot, read within it and
 * close it. A checkpoint's size sets how much of the tree an answer may show. Without a published
 * checkpoint to follow, the newest one in the store sets that limit.
 */
#include "serve/proofs.h"

#include "log/checkpoint.h"
#include "log/note.h"

// The published checkpoint is taken before the snapshot begins: one
// published after it began could be newer than the snapshot's tree.
std::expected<ProofReader::Found, std::string> ProofReader::proofFor(std::string_view sha256,
                                                                     Against against) {
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<const std::string> shown = published();
  if (auto begun = store_->beginRead(); !begun) return std::unexpected(begun.error());
  auto proof = readProof(sha256, shown, against);
  // The early returns of readProof come back here, so the snapshot is ended after an error too.
  store_->endRead();
  return proof;
}

std::expected<std::optional<StoredEntry>, std::string> ProofReader::findEntry(
    std::string_view sha256) {
  auto index = checksums_->find(sha256);
  // A miss may only mean that the index lags behind the store, so it is caught up and asked once
  // more before the checksum counts as unregistered.
  if (!index) {
    if (auto caughtUp = checksums_->catchUp(*store_); !caughtUp)
      return std::unexpected(caughtUp.error());
    index = checksums_->find(sha256);
  }
  if (!index) return std::nullopt;
  return store_->entryAt(*index);
}

std::expected<ProofReader::Found, std::string> ProofReader::readProof(
    std::string_view sha256, const std::shared_ptr<const std::string>& shown, Against against) {
  const auto entry = findEntry(sha256);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return Found{};
  auto checkpoint = newestCheckpoint(shown);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  // Committed after the published checkpoint: no proof to show yet.
  if (*checkpoint && (*checkpoint)->size <= (*entry)->index && shown)
    return Found{.proof = std::nullopt, .unpublished = true};
  // A tree of size n holds indexes 0 to n - 1, so entry 2 needs size 3 or more. This is reached
  // only when no published checkpoint is followed, where an uncovered entry is an error and not a
  // matter of waiting.
  if (!*checkpoint || (*checkpoint)->size <= (*entry)->index)
    return std::unexpected("baza danych: wpis " + std::to_string((*entry)->index) +
                           " bez punktu kontrolnego");
  if (against == Against::earliestCosigned) {
    // The smallest tree holding entry 1 has size 2. With sizes 1 and 3 kept, the range gives 3; if
    // size 2 is published, 3 is passed over and the published checkpoint stays.
    auto kept = store_->cosignedRange((*entry)->index + 1, 1);
    if (!kept) return std::unexpected(kept.error());
    // Never past the published tree: the snapshot's nodes may end there.
    if (!kept->empty() && kept->front().size <= (*checkpoint)->size)
      checkpoint = std::move(kept->front());
  }
  // The path must be built for the size of the very checkpoint whose note goes into the proof, or
  // it would not lead to that note's root.
  auto path = inclusionProof(*store_, (*entry)->index, (*checkpoint)->size);
  if (!path) return std::unexpected(path.error());
  return Found{.proof = formatTlogProof({.extra = std::string(noteText((*entry)->receipt)),
                                         .index = (*entry)->index,
                                         .path = std::move(*path),
                                         .checkpointNote = (*checkpoint)->note}),
               .unpublished = false};
}

std::expected<std::optional<std::string>, std::string> ProofReader::tile(const TileRequest& tile) {
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<const std::string> shown = published();
  if (auto begun = store_->beginRead(); !begun) return std::unexpected(begun.error());
  const auto checkpoint = newestCheckpoint(shown);
  // Starts out as a success holding nothing, which is what a store without a checkpoint answers.
  std::expected<std::optional<std::string>, std::string> body;
  if (!checkpoint)
    body = std::unexpected(checkpoint.error());
  else if (*checkpoint)
    body = readTile(*store_, tile, (*checkpoint)->size);
  store_->endRead();
  return body;
}

std::expected<std::string, std::string> ProofReader::cosignedPage(std::uint64_t from) {
  const std::lock_guard lock(mutex_);
  return readCosignedPage(*store_, from);
}

std::expected<std::string, std::string> ProofReader::latestCheckpoint() {
  const std::lock_guard lock(mutex_);
  const auto checkpoint = store_->latestCheckpoint();
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (!*checkpoint) return std::unexpected("baza danych: brak punktu kontrolnego");
  return std::move((*checkpoint)->note);
}

void ProofReader::followPublished(std::function<std::shared_ptr<const std::string>()> published) {
  const std::lock_guard lock(publishedMutex_);
  published_ = std::move(published);
}

// The callback runs with publishedMutex_ held, and for proofs and tiles with mutex_ held as well.
// It must not call back into this reader, since neither mutex can be locked twice by one thread.
std::shared_ptr<const std::string> ProofReader::published() const {
  const std::lock_guard lock(publishedMutex_);
  return published_ ? published_() : nullptr;
}

std::expected<std::optional<StoredCheckpoint>, std::string> ProofReader::newestCheckpoint(
    const std::shared_ptr<const std::string>& note) {
  if (!note) return store_->latestCheckpoint();
  const auto checkpoint = parseCheckpoint(noteText(*note));
  if (!checkpoint) return std::unexpected("punkt kontrolny: " + checkpoint.error());
  // The size comes from the note's text, but the note is passed on whole, so its signatures reach
  // the proof.
  return StoredCheckpoint{checkpoint->size, *note, 0};
}
