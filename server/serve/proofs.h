#pragma once

// Inclusion proofs of registered checksums against the newest checkpoint
// (or the earliest one witnesses cosigned), read from a connection of their
// own so the writer never waits for them.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "serve/tiles.h"
#include "store/checksum_index.h"
#include "store/store.h"

class ProofReader {
 public:
  // `checksums` may be shared with the log's writer; entries it lacks are
  // looked up in the reader's own snapshot, so a copy that grows is found too.
  explicit ProofReader(std::unique_ptr<Store> store,
                       std::shared_ptr<ChecksumIndex> checksums = std::make_shared<ChecksumIndex>())
      : store_(std::move(store)), checksums_(std::move(checksums)) {}

  // The C2SP tlog-proof for the entry with this checksum (64 lowercase hex
  // digits), its receipt text as the extra data; nothing if never registered,
  // or if registered after the published checkpoint (then `unpublished`: its
  // receipt is out, and a proof comes once a checkpoint covering it is).
  struct Found {
    std::optional<std::string> proof;
    bool unpublished = false;
  };
  //
  // `earliestCosigned`: against the first checkpoint a quorum of witnesses
  // cosigned that holds the entry, as kept, whose witnesses' times say when
  // the entry was in the log at the latest; the published one when none is kept.
  enum class Against { published, earliestCosigned };
  std::expected<Found, std::string> proofFor(std::string_view sha256,
                                             Against against = Against::published);

  // A tile's bytes as of the newest checkpoint; nothing if that tree does not hold it.
  std::expected<std::optional<std::string>, std::string> tile(const TileRequest& tile);

  // The page of kept cosigned checkpoints from size `from` on.
  std::expected<std::string, std::string> cosignedPage(std::uint64_t from);

  // The newest stored checkpoint, signed (for a server that only keeps a copy).
  std::expected<std::string, std::string> latestCheckpoint();

  // From now on proofs and tiles are read as of the checkpoint `published`
  // gives (the newest the log has recorded and serves), not the newest in the
  // database, which may be committed and not recorded yet.
  void followPublished(std::function<std::shared_ptr<const std::string>()> published);

  // The checkpoint `published` gives, as the log shows it (with its
  // witnesses' cosignatures, if any); nothing when not following one.
  std::shared_ptr<const std::string> published() const;

 private:
  // `shown` is the published checkpoint, read before the snapshot began;
  // null when not following one.
  std::expected<Found, std::string> readProof(std::string_view sha256,
                                              const std::shared_ptr<const std::string>& shown,
                                              Against against);
  std::expected<std::optional<StoredCheckpoint>, std::string> newestCheckpoint(
      const std::shared_ptr<const std::string>& shown);
  std::expected<std::optional<StoredEntry>, std::string> findEntry(std::string_view sha256);

  std::mutex mutex_;
  std::unique_ptr<Store> store_;
  const std::shared_ptr<ChecksumIndex> checksums_;
  mutable std::mutex publishedMutex_;  // not the reader's: /checkpoint never waits for a read
  std::function<std::shared_ptr<const std::string>()> published_;
};
