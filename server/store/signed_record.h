#pragma once

// What the log key has signed, remembered outside the database, and the one
// check that decides whether the log may sign again.
//
// A database restored from a backup, or a fresh one under the same key,
// would hand out entry numbers again and sign a second, different tree of a
// size already signed. So every checkpoint is recorded (in a file beside the
// database) before anyone sees it, and the log may only go on from a tree
// that extends everything recorded. Witnesses guard the same from outside
// (log_witnessing.h); what they say is not signed, so it is not recorded.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"

// One record of a signed tree: its size and, when the record has it, its
// root, and where the record came from (the file), for the
// message.
struct SignedTree {
  std::uint64_t size = 0;
  std::optional<MerkleHash> root;
  std::string source;
};

// Whether the log whose newest stored checkpoint is `latest` (its stored
// nodes in `nodes`) may sign on: it must be at least as large as every record
// and, where the record has a root, consistent with it (RFC 6962). The
// failure names both sizes.
std::expected<void, std::string> checkMaySign(StoredNodes& nodes, const Checkpoint& latest,
                                              std::span<const SignedTree> records);

// The record of the newest checkpoint the log key signed, kept outside the
// database in two slot files beside it (PATH and PATH.1), written in turn: a
// write torn by a crash leaves the other slot's record whole. A write is one
// block overwritten in place and fdatasynced; only the first write of a slot
// makes it, and then fsyncs it and the directory. So once both exist a full
// disk cannot stop a record, and a committed batch is never left without it.
class RecordFile {
 public:
  // The record of the log signed by `verifier` whose database is
  // `databasePath`: in the database's directory, named after the key, so a
  // second database there under the same key meets the same record.
  RecordFile(const std::string& databasePath, NoteVerifier verifier);

  const std::string& path() const { return path_; }

  // The record of every slot that holds a checkpoint signed by the key,
  // newest first (none before the first write). A slot with anything else
  // is damaged: both damaged is an error; one damaged beside a whole one
  // adds a record, without a root, one larger than the whole one's (see
  // read()); the very first write torn leaves no record.
  std::expected<std::vector<SignedTree>, std::string> read();

  // Records `checkpointNote` in the slot not holding the newest record, on
  // disk before it returns.
  std::expected<void, std::string> write(const std::string& checkpointNote);

 private:
  std::string slotPath(int slot) const;

  std::string path_;
  NoteVerifier verifier_;
  int nextSlot_ = 0;
};
