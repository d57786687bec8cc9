#pragma once

// What a serving process checks before it answers anything: that the stored
// entries are the ones the newest signed checkpoint holds. Each entry's
// receipt text, hashed as the tree's leaf, rebuilds the tree node for node
// and, at every stored checkpoint's size, to that checkpoint's root; the
// newest one's signature must verify. The checksum, number and time columns,
// which the log answers a repeated registration from, must be its receipt's.
// So an edit of any of them in the database (with sqlite3, say) stops the
// start, naming the first entry it touched.
//
// Receipt signatures are not checked, one by one they would cost most of
// the time: an edited receipt text shows by its leaf or, with the nodes
// rebuilt to fit, by the root, and only then are the signatures of the
// entries up to the first checkpoint that differs checked to name the
// entry. `audit` checks them all.

#include <cstdint>
#include <expected>
#include <string>

#include "log/note.h"
#include "store/checksum_index.h"
#include "store/store.h"

struct StoredLogSize {
  std::uint64_t entries = 0;
  std::uint64_t checkpoints = 0;
};

// The whole check, in one read snapshot. An empty store (no checkpoint, no
// entry) passes. A failure names what differs first. With `checksums` (an
// empty index), the checked entries are indexed on the way, so that serve
// reads its log once at the start, and a checksum held twice fails.
std::expected<StoredLogSize, std::string> checkStoredLog(Store& store, const NoteVerifier& log,
                                                         ChecksumIndex* checksums = nullptr);
