#pragma once

// C2SP signed notes with Ed25519 keys: the key texts, key IDs, signing and
// verifying. Failures carry a short Polish description for the organiser.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

struct NoteVerifier {
  std::string name;
  std::uint32_t keyID = 0;
  Ed25519PublicKey publicKey{};
};

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

struct NoteSigner {
  NoteVerifier verifier;
  Ed25519Seed seed{};
  // The seed's key, built once by generateSigner and parseSignerKey: building
  // it derives the public key again, which costs as much as a signature.
  std::shared_ptr<evp_pkey_st> key;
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
