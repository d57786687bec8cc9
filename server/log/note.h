#pragma once

// C2SP signed notes with Ed25519 keys: the key texts, key IDs, signing and
// verifying. Failures carry a short Polish description for the organiser.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

struct NoteVerifier {
  std::string name;
  std::uint32_t keyID = 0;
  Ed25519PublicKey publicKey{};
};

struct NoteSigner {
  NoteVerifier verifier;
  Ed25519Seed seed{};  // verifier.publicKey is this seed's public key
};

// A key name: non-empty UTF-8 without '+' or any white space.
bool isValidKeyName(std::string_view name);

// The first four bytes, big-endian, of SHA-256(name || 0x0A || 0x01 || publicKey).
std::uint32_t noteKeyID(std::string_view name, const Ed25519PublicKey& publicKey);

// A fresh key pair from the system's random source.
std::expected<NoteSigner, std::string> generateSigner(std::string_view name);

// "PRIVATE+KEY+<name>+<8 hex>+<base64(0x01 || seed)>"
std::string formatSignerKey(const NoteSigner& signer);
// "<name>+<8 hex>+<base64(0x01 || public key)>"
std::string formatVerifierKey(const NoteVerifier& verifier);

// The key texts back; the key ID must match the key, the public key must
// match the seed. White space around the text (a key file's final newline)
// is ignored; the key ID's hex digits may be in either case.
std::expected<NoteSigner, std::string> parseSignerKey(std::string_view text);
std::expected<NoteVerifier, std::string> parseVerifierKey(std::string_view text);

// `text` (non-empty, ending in '\n') + "\n" + "— <name> <base64(key ID || signature)>\n".
std::string signNote(std::string_view text, const NoteSigner& signer);

// The text part of a note, unchecked: everything up to its last blank line
// (the whole note if it has none).
std::string_view noteText(std::string_view note);

// The note's text when it is a well-formed signed note carrying a valid
// signature by `verifier` (other signers' lines are ignored). A line with
// the verifier's name and key ID that does not verify fails the note; notes
// over 1 MiB or with over 100 signature lines are refused.
std::expected<std::string, std::string> openNote(std::string_view note,
                                                 const NoteVerifier& verifier);

// ---- Parts shared with the other signature types over the same notes
// (cosignatures), which differ only in the key type byte and the message.

constexpr std::uint8_t noteKeyType = 0x01;

// The first four bytes, big-endian, of SHA-256(name || 0x0A || keyType || publicKey).
std::uint32_t keyIDFor(std::string_view name, std::uint8_t keyType,
                       const Ed25519PublicKey& publicKey);

// The fields of "<name>+<8 hex>+<base64(keyType || 32 bytes)>". Parsing
// checks the form and the type byte, not the key ID.
struct KeyText {
  std::string name;
  std::uint32_t keyID = 0;
  std::array<std::uint8_t, 32> key{};
};
std::string formatKeyText(const KeyText& fields, std::uint8_t keyType);
std::expected<KeyText, std::string> parseKeyText(std::string_view text, std::uint8_t keyType);

// A key pair of one key type: the name and key ID its texts carry, the
// public key and the seed.
struct NamedKeyPair {
  std::string name;
  std::uint32_t keyID = 0;
  Ed25519PublicKey publicKey{};
  Ed25519Seed seed{};
};
// A fresh pair from the system's random source.
std::expected<NamedKeyPair, std::string> generateKeyPair(std::string_view name,
                                                         std::uint8_t keyType);
// "PRIVATE+KEY+" followed by formatKeyText of the seed's fields.
std::string formatPrivateKeyText(const KeyText& seedFields, std::uint8_t keyType);
// The private key's and the public key's texts back (white space around them
// ignored): the key ID must match the public key, which for a private key is
// the seed's.
std::expected<NamedKeyPair, std::string> parsePrivateKeyText(std::string_view text,
                                                             std::uint8_t keyType);
std::expected<KeyText, std::string> parsePublicKeyText(std::string_view text, std::uint8_t keyType);

// Those keys as one key type's own signer ({{name, keyID, publicKey}, seed})
// or verifier ({name, keyID, publicKey}).
template <typename Signer>
std::expected<Signer, std::string> asSigner(std::expected<NamedKeyPair, std::string> pair) {
  if (!pair) return std::unexpected(std::move(pair.error()));
  return Signer{{std::move(pair->name), pair->keyID, pair->publicKey}, pair->seed};
}
template <typename Verifier>
std::expected<Verifier, std::string> asVerifier(std::expected<KeyText, std::string> fields) {
  if (!fields) return std::unexpected(std::move(fields.error()));
  return Verifier{std::move(fields->name), fields->keyID, fields->key};
}

std::optional<Ed25519PublicKey> ed25519PublicKey(const Ed25519Seed& seed);
// `publicKey` must be the seed's own: signing uses it instead of deriving it
// again, which would cost as much as the signature.
std::array<std::uint8_t, 64> ed25519Sign(const Ed25519Seed& seed, const Ed25519PublicKey& publicKey,
                                         std::string_view message);
bool ed25519Verify(const Ed25519PublicKey& publicKey, std::string_view message,
                   std::span<const std::uint8_t> signature);

struct NoteSignature {
  std::string name;
  std::uint32_t keyID = 0;
  std::vector<std::uint8_t> signature;  // what follows the key ID
};
struct SignedNote {
  std::string text;
  std::vector<NoteSignature> signatures;
};
// A well-formed note split into its text and signature lines, unverified,
// with the limits openNote applies.
std::expected<SignedNote, std::string> parseSignedNote(std::string_view note);
// "— <name> <base64(key ID || signature)>\n"
std::string formatSignatureLine(std::string_view name, std::uint32_t keyID,
                                std::span<const std::uint8_t> signature);
// One such line without its newline, unverified.
std::expected<NoteSignature, std::string> parseSignatureLine(std::string_view line);
