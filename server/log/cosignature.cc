#include "log/cosignature.h"

#include <openssl/rand.h>

#include <cassert>
#include <limits>

namespace {

constexpr std::string_view signerKeyPrefix = "PRIVATE+KEY+";
constexpr std::size_t timestampSize = 8;
constexpr std::size_t ed25519SignatureSize = 64;

std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::expected<void, std::string> checkKeyID(const CosignatureVerifier& verifier) {
  if (keyIDFor(verifier.name, cosignatureKeyType, verifier.publicKey) != verifier.keyID)
    return std::unexpected("identyfikator nie pasuje do klucza " + verifier.name);
  return {};
}

std::uint64_t readTimestamp(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < timestampSize; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

std::expected<Cosigner, std::string> generateCosigner(std::string_view name) {
  if (!isValidKeyName(name)) return std::unexpected("nieprawidłowa nazwa klucza");
  Ed25519Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return std::unexpected("nie udało się wylosować klucza");
  const auto publicKey = ed25519PublicKey(seed);
  if (!publicKey) return std::unexpected("nie udało się utworzyć klucza");
  return Cosigner{{std::string(name), keyIDFor(name, cosignatureKeyType, *publicKey), *publicKey},
                  seed};
}

std::string formatCosignerKey(const Cosigner& cosigner) {
  return std::string(signerKeyPrefix) +
         formatKeyText({cosigner.verifier.name, cosigner.verifier.keyID, cosigner.seed},
                       cosignatureKeyType);
}

std::string formatCosignatureVerifierKey(const CosignatureVerifier& verifier) {
  return formatKeyText({verifier.name, verifier.keyID, verifier.publicKey}, cosignatureKeyType);
}

std::expected<Cosigner, std::string> parseCosignerKey(std::string_view text) {
  text = trimAsciiSpace(text);
  if (!text.starts_with(signerKeyPrefix)) return std::unexpected("nieprawidłowy format klucza");
  auto fields = parseKeyText(text.substr(signerKeyPrefix.size()), cosignatureKeyType);
  if (!fields) return std::unexpected(fields.error());
  const auto publicKey = ed25519PublicKey(fields->key);
  if (!publicKey) return std::unexpected("nie udało się utworzyć klucza");
  Cosigner cosigner{{std::move(fields->name), fields->keyID, *publicKey}, fields->key};
  if (auto checked = checkKeyID(cosigner.verifier); !checked)
    return std::unexpected(checked.error());
  return cosigner;
}

std::expected<CosignatureVerifier, std::string> parseCosignatureVerifierKey(std::string_view text) {
  auto fields = parseKeyText(trimAsciiSpace(text), cosignatureKeyType);
  if (!fields) return std::unexpected(fields.error());
  CosignatureVerifier verifier{std::move(fields->name), fields->keyID, fields->key};
  if (auto checked = checkKeyID(verifier); !checked) return std::unexpected(checked.error());
  return verifier;
}

std::string cosignedMessage(std::string_view checkpointText, std::uint64_t timestamp) {
  std::string message = "cosignature/v1\ntime " + std::to_string(timestamp) + "\n";
  message += checkpointText;
  return message;
}

std::string cosign(std::string_view checkpointText, std::uint64_t timestamp,
                   const Cosigner& cosigner) {
  assert(!checkpointText.empty() && checkpointText.ends_with('\n'));
  assert(timestamp <= std::uint64_t{std::numeric_limits<std::int64_t>::max()});
  const auto signature = ed25519Sign(cosigner.seed, cosigner.verifier.publicKey,
                                     cosignedMessage(checkpointText, timestamp));
  std::vector<std::uint8_t> payload;
  for (int shift = 56; shift >= 0; shift -= 8)
    payload.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  payload.insert(payload.end(), signature.begin(), signature.end());
  return formatSignatureLine(cosigner.verifier.name, cosigner.verifier.keyID, payload);
}

std::expected<std::vector<Cosignature>, std::string> openCosignatures(
    std::string_view note, const CosignatureVerifier& verifier) {
  const auto parts = parseSignedNote(note);
  if (!parts) return std::unexpected(parts.error());
  std::vector<Cosignature> found;
  for (const NoteSignature& line : parts->signatures) {
    if (line.name != verifier.name || line.keyID != verifier.keyID) continue;
    const std::string bad = "nieprawidłowa kontrasygnata klucza " + verifier.name;
    if (line.signature.size() != timestampSize + ed25519SignatureSize) return std::unexpected(bad);
    const std::uint64_t timestamp = readTimestamp(line.signature);
    if (timestamp > std::uint64_t{std::numeric_limits<std::int64_t>::max()})
      return std::unexpected(bad);
    const std::span<const std::uint8_t> signature =
        std::span(line.signature).subspan(timestampSize);
    if (!ed25519Verify(verifier.publicKey, cosignedMessage(parts->text, timestamp), signature))
      return std::unexpected(bad);
    found.push_back({timestamp, formatSignatureLine(line.name, line.keyID, line.signature)});
  }
  if (found.empty()) return std::unexpected("brak kontrasygnaty klucza " + verifier.name);
  return found;
}

std::optional<std::string> repeatedWitness(std::span<const CosignatureVerifier> witnesses) {
  for (std::size_t i = 0; i < witnesses.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (witnesses[i].name == witnesses[j].name && witnesses[i].keyID == witnesses[j].keyID)
        return "świadek " + formatCosignatureVerifierKey(witnesses[i]) +
               " podany dwa razy: kworum liczy różnych świadków";
  return std::nullopt;
}

std::expected<std::string, std::string> openCosignedCheckpoint(std::string_view note,
                                                               const CheckpointSigners& settings) {
  auto text = openNote(note, settings.log);
  if (!text) return text;
  std::size_t cosigned = 0;
  std::string failures;
  for (const CosignatureVerifier& witness : settings.witnesses) {
    const auto cosignatures = openCosignatures(note, witness);
    if (cosignatures)
      ++cosigned;
    else
      failures += "; " + witness.name + ": " + cosignatures.error();
  }
  if (cosigned < settings.quorum)
    return std::unexpected("za mało kontrasygnat świadków (" + std::to_string(cosigned) + " z " +
                           std::to_string(settings.quorum) + " wymaganych)" + failures);
  return text;
}
