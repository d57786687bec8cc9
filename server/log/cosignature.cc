/*
 * Makes and checks witness cosignatures, which are Ed25519 signatures over a checkpoint text
 * together with a time. cosign and cosignatureBy both build the signed bytes with cosignedMessage
 * and share one payload layout, eight timestamp bytes followed by the signature, so a change to
 * either side must be made to both. openCosignedCheckpoint first opens the note with the log's key
 * and then counts witnesses against the quorum, one vote per public key.
 */
#include "log/cosignature.h"

#include <cassert>
#include <limits>

#include "log/witness_lines.h"

namespace {

constexpr std::size_t timestampSize = 8;
constexpr std::size_t ed25519SignatureSize = 64;

// Reads the most significant byte first, so a final 01 02 after zeros gives 258. The span must
// hold at least eight bytes; cosignatureBy checks the length before calling.
std::uint64_t readTimestamp(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < timestampSize; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

std::expected<Cosigner, std::string> generateCosigner(std::string_view name) {
  return asSigner<Cosigner>(generateKeyPair(name, cosignatureKeyType));
}

// The text contains the seed, the private half of the key, so it must be kept secret.
// formatCosignatureVerifierKey writes the public half.
std::string formatCosignerKey(const Cosigner& cosigner) {
  return formatPrivateKeyText({cosigner.verifier.name, cosigner.verifier.keyID, cosigner.seed},
                              cosignatureKeyType);
}

std::string formatCosignatureVerifierKey(const CosignatureVerifier& verifier) {
  return formatKeyText({verifier.name, verifier.keyID, verifier.publicKey}, cosignatureKeyType);
}

std::expected<Cosigner, std::string> parseCosignerKey(std::string_view text) {
  return asSigner<Cosigner>(parsePrivateKeyText(text, cosignatureKeyType));
}

std::expected<CosignatureVerifier, std::string> parseCosignatureVerifierKey(std::string_view text) {
  return asVerifier<CosignatureVerifier>(parsePublicKeyText(text, cosignatureKeyType));
}

// Putting the time inside the signed bytes binds it to the signature: a changed timestamp in the
// payload yields another message, and verification fails.
std::string cosignedMessage(std::string_view checkpointText, std::uint64_t timestamp) {
  std::string message = "cosignature/v1\ntime " + std::to_string(timestamp) + "\n";
  message += checkpointText;
  return message;
}

std::string cosign(std::string_view checkpointText, std::uint64_t timestamp,
                   const Cosigner& cosigner) {
  // Asserts disappear when NDEBUG is defined, so callers have to meet these conditions themselves.
  assert(!checkpointText.empty() && checkpointText.ends_with('\n'));
  // cosignatureBy refuses times above this limit, so a later one would produce a line that it
  // could not accept.
  assert(timestamp <= std::uint64_t{std::numeric_limits<std::int64_t>::max()});
  const auto signature = ed25519Sign(cosigner.seed, cosigner.verifier.publicKey,
                                     cosignedMessage(checkpointText, timestamp));
  std::vector<std::uint8_t> payload;
  // Big-endian, as readTimestamp expects.
  for (int shift = 56; shift >= 0; shift -= 8)
    payload.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  payload.insert(payload.end(), signature.begin(), signature.end());
  return formatSignatureLine(cosigner.verifier.name, cosigner.verifier.keyID, payload);
}

std::optional<Cosignature> cosignatureBy(std::string_view checkpointText, const NoteSignature& line,
                                         const CosignatureVerifier& verifier) {
  // The length test also protects the steps below: with exactly 72 bytes, reading the timestamp
  // and taking the subspan stay in bounds.
  if (line.name != verifier.name || line.keyID != verifier.keyID ||
      line.signature.size() != timestampSize + ed25519SignatureSize)
    return std::nullopt;
  const std::uint64_t timestamp = readTimestamp(line.signature);
  if (timestamp > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) return std::nullopt;
  const std::span<const std::uint8_t> signature = std::span(line.signature).subspan(timestampSize);
  if (!ed25519Verify(verifier.publicKey, cosignedMessage(checkpointText, timestamp), signature))
    return std::nullopt;
  // The line is built again from its parsed fields, not copied out of the note.
  return Cosignature{timestamp, formatSignatureLine(line.name, line.keyID, line.signature)};
}

std::expected<Cosignature, std::string> openCosignatures(std::string_view note,
                                                         const CosignatureVerifier& verifier) {
  // A note that does not parse passes on the parser's error, while one that parses but has no
  // accepted cosignature gets an error naming the key.
  const auto parts = parseSignedNote(note);
  if (!parts) return std::unexpected(parts.error());
  auto earliest = earliestCosignature(parts->text, parts->signatures, verifier);
  if (!earliest) return std::unexpected("brak ważnej kontrasygnaty klucza " + verifier.name);
  return std::move(*earliest);
}

// Compares each witness with those listed before it and describes the first repeat found. A list
// of none or one has no pairs and gives nothing.
std::optional<std::string> repeatedWitness(std::span<const CosignatureVerifier> witnesses) {
  for (std::size_t i = 0; i < witnesses.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const CosignatureVerifier& first = witnesses[j];
      const CosignatureVerifier& again = witnesses[i];
      if (again.name == first.name && again.keyID == first.keyID)
        return "świadek " + formatCosignatureVerifierKey(again) +
               " podany dwa razy: kworum liczy różnych świadków";
      // Catches one key listed under two names, which the name and key ID test above lets through.
      if (again.publicKey == first.publicKey)
        return "świadek " + first.name + " podany drugi raz jako " + again.name +
               " (ten sam klucz publiczny): kworum liczy różnych świadków";
    }
  return std::nullopt;
}

// True only from the second listing of a public key onwards, whatever the names. `i` must be a
// valid index.
bool keyListedBefore(std::span<const CosignatureVerifier> witnesses, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j)
    if (witnesses[j].publicKey == witnesses[i].publicKey) return true;
  return false;
}

std::expected<std::string, std::string> openCosignedCheckpoint(std::string_view note,
                                                               const CheckpointSigners& settings) {
  // Without the log's own signature the witnesses are not looked at.
  auto text = openNote(note, settings.log);
  if (!text) return text;
  std::size_t cosigned = 0;
  std::string failures;
  for (std::size_t i = 0; i < settings.witnesses.size(); ++i) {
    const CosignatureVerifier& witness = settings.witnesses[i];
    // A repeated key adds neither a vote nor a failure, and only its first listing is tried. With
    // keys A, B, A and a quorum of 3, the count reaches at most 2 and the note is refused.
    if (keyListedBefore(settings.witnesses, i)) continue;
    const auto cosignatures = openCosignatures(note, witness);
    if (cosignatures)
      ++cosigned;
    else
      failures += "; " + witness.name + ": " + cosignatures.error();
  }
  // The reasons collected per witness are reported only when the quorum is missed. A quorum of
  // zero passes on the log's signature alone.
  if (cosigned < settings.quorum)
    return std::unexpected("za mało kontrasygnat świadków (" + std::to_string(cosigned) + " z " +
                           std::to_string(settings.quorum) + " wymaganych)" + failures);
  return text;
}
