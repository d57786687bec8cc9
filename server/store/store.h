#pragma once

// The log's durable store: one SQLite database in WAL mode with
// synchronous=FULL, so a committed transaction survives a crash or a power
// cut. Entries, the tree's stored nodes and the signed checkpoints of a batch
// are committed together. Checkpoints keep the order the batches signed them
// in (0, 1, 2, ...), so a missing one shows. One Store is one connection: use
// it from one thread.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/cosignature.h"
#include "log/merkle.h"

struct StoredEntry {
  std::uint64_t index = 0;
  std::string sha256;         // 64 lowercase hex digits
  std::int64_t received = 0;  // Unix seconds
  std::string receipt;        // the signed note, whose text is the leaf data
  bool operator==(const StoredEntry&) const = default;
};

struct StoredCheckpoint {
  std::uint64_t size = 0;
  std::string note;
  std::uint64_t sequence = 0;  // its place among the signed checkpoints; set by commit
};

// What one batch adds, committed in a single transaction.
struct Batch {
  std::vector<StoredEntry> entries;
  std::vector<StoredNode> nodes;
  StoredCheckpoint checkpoint;
};

class Store final : public StoredNodes {
 public:
  // readWrite opens an existing database only; create makes a new one and
  // refuses a path that exists. Writing modes insist on WAL.
  enum class Mode { readOnly, readWrite, create };

  static std::expected<std::unique_ptr<Store>, std::string> open(const std::string& path,
                                                                 Mode mode);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::expected<std::optional<std::string>, std::string> setting(std::string_view name);
  std::expected<void, std::string> saveSetting(std::string_view name, std::string_view value);

  std::expected<std::uint64_t, std::string> entryCount();
  // The entry with this checksum. The table keeps no index of checksums, so
  // this reads all of it: for a rare check; ChecksumIndex is the fast way.
  std::expected<std::optional<StoredEntry>, std::string> findEntry(std::string_view sha256);
  // The entry numbered `index`; nothing past the last one.
  std::expected<std::optional<StoredEntry>, std::string> entryAt(std::uint64_t index);
  std::expected<std::optional<StoredCheckpoint>, std::string> latestCheckpoint();
  std::expected<void, std::string> commit(const Batch& batch);
  // Several batches in one transaction (a mirror's step through the log's
  // checkpoints): all of them or none.
  std::expected<void, std::string> commitAll(const std::vector<Batch>& batches);

  // The checkpoints a quorum of witnesses cosigned (the log's signature and
  // the witnesses' lines), one note per size, each kept by the witness-line
  // rule (log/witness_lines.h) under `signers`: the log's signature and one
  // line per listed witness, its valid line with the earliest time, since
  // the witnesses' times show how early the log held those entries. A later
  // note of a kept size adds the lines of witnesses the kept one lacks (a
  // witness that cosigned after the quorum, or after a restart) and an
  // earlier valid line of one it has; a note of another text for a kept
  // size changes nothing. A note without the log's valid signature is
  // refused. Says how many lines were dropped. A log restarted serves its
  // newest until the witnesses cosign again. A database written by an
  // earlier tq-collect has none.
  std::expected<std::size_t, std::string> keepCosigned(std::uint64_t size, std::string_view note,
                                                       const CheckpointSigners& signers);
  // Several at once (a mirror's copy of them), in one transaction.
  std::expected<std::size_t, std::string> keepCosigned(const std::vector<StoredCheckpoint>& notes,
                                                       const CheckpointSigners& signers);
  std::expected<std::optional<StoredCheckpoint>, std::string> latestCosigned();
  // The sizes of the `count` newest kept, largest first.
  std::expected<std::vector<std::uint64_t>, std::string> newestCosignedSizes(std::size_t count);
  // All of them, by size.
  std::expected<std::vector<StoredCheckpoint>, std::string> allCosigned();

  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override;

  // Everything, for an audit: entries by index (`visit` returns false to
  // stop early), checkpoints by sequence, and how many nodes are stored.
  std::expected<void, std::string> forEachEntry(
      const std::function<bool(const StoredEntry&)>& visit);
  std::expected<std::vector<StoredCheckpoint>, std::string> allCheckpoints();
  std::expected<std::uint64_t, std::string> nodeCount();

  // Ranges for the tiled read API, in order (store_ranges.cc): nodes of one
  // level from index `first`, entries from index `first`, and checkpoints
  // whose sizes lie in [smallest, largest]. Fewer come back where the store
  // holds fewer.
  std::expected<std::vector<MerkleHash>, std::string> nodeRange(int level, std::uint64_t first,
                                                                std::uint64_t count);
  std::expected<std::vector<StoredEntry>, std::string> entryRange(std::uint64_t first,
                                                                  std::uint64_t count);
  std::expected<std::vector<StoredCheckpoint>, std::string> checkpointRange(std::uint64_t smallest,
                                                                            std::uint64_t largest);
  // Up to `count` kept cosigned checkpoints of sizes from `smallest` on.
  std::expected<std::vector<StoredCheckpoint>, std::string> cosignedRange(std::uint64_t smallest,
                                                                          std::size_t count);
  // Each entry's index and checksum from index `first` on, in index order:
  // what an in-memory index of the checksums is built from.
  std::expected<void, std::string> forEachChecksum(
      std::uint64_t first,
      const std::function<void(std::uint64_t, const std::array<std::uint8_t, 32>&)>& visit);

  // Folds the write-ahead log into the database file, so that the file
  // alone holds everything committed (a copy of it, a backup). `truncate`
  // waits, within the busy timeout, for readers on older states and empties
  // the WAL; otherwise it takes what it can without waiting. False when
  // some frames stay in the WAL only; an error when it cannot write.
  std::expected<bool, std::string> foldWal(bool truncate);

  // The whole database as it is at one committed state, copied through
  // SQLite's online backup into `path`, a new file this call makes (it
  // refuses one that exists), folded whole into that file and synced.
  // Writers go on meanwhile. On failure nothing of `path` is left.
  std::expected<void, std::string> copyTo(const std::string& path);

  // A consistent view across several reads (a checkpoint and its proof, a
  // whole audit): every read between them sees one committed state.
  std::expected<void, std::string> beginRead();
  void endRead();

 private:
  struct Statements;
  explicit Store(sqlite3* db);
  static std::expected<std::unique_ptr<Store>, std::string> connect(const std::string& path,
                                                                    Mode mode);
  std::string failure(std::string_view what) const;
  std::expected<void, std::string> execute(const char* sql);
  std::expected<void, std::string> prepareStatements();
  std::expected<void, std::string> requireWal();
  std::expected<int, std::string> readForm();
  bool bindNodeKey(sqlite3_stmt* statement, int level, std::uint64_t index) const;
  std::expected<void, std::string> insertAll(const Batch& batch);
  std::expected<std::size_t, std::string> keepOneCosigned(std::uint64_t size, std::string_view note,
                                                          const CheckpointSigners& signers);

  sqlite3* db_;
  int form_ = 0;  // user_version: which form of the tables (store.cc)
  std::unique_ptr<Statements> statements_;
};

// What a clean stop does last: the database at `path` folded whole into its
// file (Store::foldWal, waiting for readers), on a connection of its own, so
// that it works whichever of the process's connections closes last (one
// opened read-only cannot fold). Says why when the WAL still holds frames.
std::expected<void, std::string> foldWalAtStop(const std::string& path);
