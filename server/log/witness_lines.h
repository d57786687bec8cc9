#pragma once

// The one rule for the witnesses' lines on a checkpoint note, wherever a
// note is kept (serve, the mirror's copy) or its lines counted (audit,
// verify, check; the page applies the same rule in its script): a line
// counts only under a listed witness's name and key ID, and only when it
// verifies over the note's own text. Of each witness one line counts, the
// valid one with the earliest time: it is what the witness attested first,
// so an earlier valid line replaces a later one and never the other way
// round. Every other line (bad bytes, a name not listed, a later line of a
// witness) is dropped, and counted as such.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/cosignature.h"
#include "log/note.h"

// `witness`'s valid line among `lines` (a note's signature lines over
// `text`) with the earliest time; nothing when none verifies.
std::optional<Cosignature> earliestCosignature(std::string_view text,
                                               std::span<const NoteSignature> lines,
                                               const CosignatureVerifier& witness);

struct KeptNote {
  std::string note;         // the text, the log's line, then one line per witness
  std::size_t dropped = 0;  // lines of either note that are not in it
};

// What to keep of a checkpoint note of one size by the rule: `incoming`
// (which must carry the log's valid signature) merged with `kept`, the note
// kept of that size before, if any. It holds the text, the log's first
// valid line, and each listed witness's earliest valid line of either note,
// the witnesses in the order their valid lines first appear (incoming, then
// kept), so that a copy kept of the log's notes is the log's byte for byte.
// A `kept` of another text stays as it is: the incoming lines are dropped.
// A `kept` that is no signed note (a database written before the rule)
// gives way to `incoming`.
std::expected<KeptNote, std::string> keepWitnessLines(std::optional<std::string_view> kept,
                                                      std::string_view incoming,
                                                      const CheckpointSigners& signers);
