#pragma once

// C2SP tlog-cosignature, cosignature/v1 (Ed25519): a witness's timestamped
// signature over a checkpoint, as one more signature line of its note.
// Cosigner keys have their own key type byte, so a witness key is never
// mistaken for a log key and the other way round.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/note.h"

constexpr std::uint8_t cosignatureKeyType = 0x04;

struct CosignatureVerifier {
  std::string name;
  std::uint32_t keyID = 0;
  Ed25519PublicKey publicKey{};
};

struct Cosigner {
  CosignatureVerifier verifier;
  Ed25519Seed seed{};  // verifier.publicKey is this seed's public key
};

// A fresh key pair from the system's random source.
std::expected<Cosigner, std::string> generateCosigner(std::string_view name);

// "PRIVATE+KEY+<name>+<8 hex>+<base64(0x04 || seed)>"
std::string formatCosignerKey(const Cosigner& cosigner);
// "<name>+<8 hex>+<base64(0x04 || public key)>"
std::string formatCosignatureVerifierKey(const CosignatureVerifier& verifier);
// The key texts back; white space around them is ignored, the key ID must
// match the key and the public key the seed.
std::expected<Cosigner, std::string> parseCosignerKey(std::string_view text);
std::expected<CosignatureVerifier, std::string> parseCosignatureVerifierKey(std::string_view text);

// "cosignature/v1\ntime <timestamp>\n" followed by the checkpoint's note text.
std::string cosignedMessage(std::string_view checkpointText, std::uint64_t timestamp);

// The signature line "— <name> <base64(key ID || timestamp || signature)>\n"
// over a checkpoint's note text (which ends in '\n'), at `timestamp` (POSIX seconds).
std::string cosign(std::string_view checkpointText, std::uint64_t timestamp,
                   const Cosigner& cosigner);

struct Cosignature {
  std::uint64_t timestamp = 0;
  std::string line;  // the signature line as it stood in the note, with its '\n'
};

// `line` as `verifier`'s cosignature of a checkpoint's note text, if it is
// one: the verifier's name and key ID, a timestamp up to 2^63 - 1 and a
// signature that verifies.
std::optional<Cosignature> cosignatureBy(std::string_view checkpointText, const NoteSignature& line,
                                         const CosignatureVerifier& verifier);

// `verifier`'s cosignature on a signed note (a checkpoint with its signature
// lines) by the witness-line rule (log/witness_lines.h): its valid line with
// the earliest time. Lines of other keys, and its lines that do not verify,
// are passed over; fails when the note is no signed note or has no valid
// line of the verifier.
std::expected<Cosignature, std::string> openCosignatures(std::string_view note,
                                                         const CosignatureVerifier& verifier);

// Says which witness is listed twice, if any: the same public key under any
// name (a cosignature does not sign the witness's name, so one witness's
// line relabelled verifies under the second name), or the same name and key
// ID. A quorum counts distinct witnesses, so one key given twice would count
// twice.
std::optional<std::string> repeatedWitness(std::span<const CosignatureVerifier> witnesses);

// Whether a witness before `witnesses[i]` in the list has its public key: a
// quorum counts each key once, whatever names it is listed under.
bool keyListedBefore(std::span<const CosignatureVerifier> witnesses, std::size_t i);

// How long after a deadline the witnesses may cosign a registration made in
// its last second, for `verify`, `check` and the page alike. A round of
// cosigning begins at most an interval (1 s) after a commit; a witness still
// busy with the previous round's call takes the new one after at most its
// timeout (3 s), and answers within another (3 s): 7 s. Three more allow for
// witnesses' clocks running ahead.
inline constexpr std::chrono::seconds defaultWitnessGrace{10};

// Who must sign a log's checkpoint: the log's key and a quorum of witnesses.
struct CheckpointSigners {
  NoteVerifier log;
  std::vector<CosignatureVerifier> witnesses;
  std::size_t quorum = 0;  // cosignatures the log's checkpoint needs
};

// The checkpoint note's text when it carries the log's signature and, when
// witnesses are given, a valid cosignature of at least `quorum` of them (a
// line that does not verify counts for nothing, and fails nothing).
std::expected<std::string, std::string> openCosignedCheckpoint(std::string_view note,
                                                               const CheckpointSigners& settings);
