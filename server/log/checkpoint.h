#pragma once

// The texts of the transparency log: C2SP tlog-checkpoint note texts and
// C2SP tlog-proof files.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  Sha256Digest root{};
};

// "<origin>\n<size>\n<base64 root>\n"
std::string formatCheckpoint(const Checkpoint& checkpoint);
// A checkpoint note text; extension lines after the root are allowed and ignored.
std::expected<Checkpoint, std::string> parseCheckpoint(std::string_view text);

struct TlogProof {
  std::optional<std::string> extra;  // decoded bytes of the "extra" line
  std::uint64_t index = 0;
  std::vector<Sha256Digest> path;  // from the leaf's sibling up to the root's child
  std::string checkpointNote;      // the signed checkpoint, verbatim
};

std::string formatTlogProof(const TlogProof& proof);
std::expected<TlogProof, std::string> parseTlogProof(std::string_view text);

// Pieces of the line-based texts (checkpoints, proofs, add-checkpoint bodies).
// The first line of `text` without its newline, cut off `text`; nothing when
// no complete line is left.
std::optional<std::string_view> takeLine(std::string_view& text);
// ASCII digits without leading zeros (other than "0" itself) that fit 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view text);
// A 32-byte hash in standard base64.
std::optional<Sha256Digest> parseBase64Hash(std::string_view text);

struct NoteVerifier;

// The text of a note the log wrote: exactly the text, a blank line and one
// signature line by `verifier` that verifies, byte for byte as the log signs
// (canonical base64, nothing added). Anything else, such as a second
// signature line, fails: the log's copy must be the very bytes it served.
std::expected<std::string, std::string> openLogNote(std::string_view note,
                                                    const NoteVerifier& verifier);
