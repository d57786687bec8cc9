/*
 * Reads and writes Ed25519 keys as text, and signs and checks text notes that carry their
 * signatures as lines at the end. Opening a note checks size and UTF-8 first, splits it at the
 * last blank line, parses each signature line, and only then verifies the lines whose name and key
 * ID both match the given key. The key ID is computed from name, key type and public key, and
 * reading a key text recomputes it, so these parts cannot drift apart unnoticed. Failures come
 * back as Polish messages in std::expected; only a failed libsodium start aborts the process.
 */
#include "log/note.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hex.h"
#include "log/base64.h"
#include "sha256.h"

namespace {

// It contains '+' itself, so it has to be removed before parseKeyText looks for the separators.
constexpr std::string_view signerKeyPrefix = "PRIVATE+KEY+";
constexpr std::string_view signaturePrefix = "\xE2\x80\x94 ";  // em dash, space
constexpr std::size_t maxNoteSize = 1 << 20;
constexpr std::size_t maxSignatureLines = 100;
constexpr std::size_t keyIDSize = 4;
constexpr std::size_t ed25519SignatureSize = 64;

// ---- UTF-8

struct CodePoint {
  char32_t value;
  // In bytes; allCodePoints moves forward by this much.
  std::size_t length;
};

struct LeadByte {
  std::size_t length;
  char32_t minimum;  // anything below has a shorter form
};

// Bytes 0x80-0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
// from 0xF5 on the value would exceed U+10FFFF. ASCII is handled by the caller.
std::optional<LeadByte> describeLeadByte(std::uint8_t lead) {
  if (lead >= 0xC2 && lead < 0xE0) return LeadByte{2, 0x80};
  if (lead >= 0xE0 && lead < 0xF0) return LeadByte{3, 0x800};
  if (lead >= 0xF0 && lead < 0xF5) return LeadByte{4, 0x10000};
  return std::nullopt;
}

// The code point at the start of `bytes`; nothing for an ill-formed, overlong,
// surrogate or cut-short sequence.
std::optional<CodePoint> decodeCodePoint(std::string_view bytes) {
  const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // Reads the first byte unchecked, so the input must not be empty; allCodePoints calls it only
  // while text remains.
  const std::uint8_t lead = byteAt(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  const auto leadByte = describeLeadByte(lead);
  if (!leadByte) return std::nullopt;
  const auto [length, minimum] = *leadByte;
  if (bytes.size() < length) return std::nullopt;
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x0F. The em dash E2 80 94
  // starts as 0x2, becomes 0x80 and then 0x2014.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byteAt(i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byteAt(i) & 0x3F);
  }
  // Catches what the lead byte alone cannot show: E0 80 80 decodes to 0, below the minimum 0x800,
  // and F4 90 80 80 decodes to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return CodePoint{value, length};
}

// True when `text` is well-formed UTF-8 and `allowed` accepts each code point.
template <typename Predicate>
bool allCodePoints(std::string_view text, Predicate allowed) {
  // Empty text passes, so callers that need at least one character check for that themselves.
  while (!text.empty()) {
    const auto codePoint = decodeCodePoint(text);
    if (!codePoint || !allowed(codePoint->value)) return false;
    text.remove_prefix(codePoint->length);
  }
  return true;
}

// The Unicode white space characters, not just the ASCII ones, so a key name cannot hold a blank
// that merely looks like the separator.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isWellFormedNote(std::string_view note) {
  // Newline is the one character below 0x20 that is let through; tab and carriage return make the
  // note malformed. Unlike isControl, this accepts 0x7F-0x9F.
  return allCodePoints(note, [](char32_t c) { return c == '\n' || c >= 0x20; });
}

// ---- Ed25519 through OpenSSL

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey privateKey(const Ed25519Seed& seed) {
  // Yields an empty pointer when OpenSSL refuses the key, which the caller has to test.
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

const unsigned char* messageBytes(std::string_view message) {
  return reinterpret_cast<const unsigned char*>(message.data());
}

// ---- key texts

std::string_view asText(std::span<const std::uint8_t> bytes) {
  // Borrows the bytes without copying, so they must outlive the view.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::array<std::uint8_t, keyIDSize> keyIDBytes(std::uint32_t keyID) {
  // Most significant byte first, the order readKeyID expects: 0x01020304 becomes 01 02 03 04.
  return {static_cast<std::uint8_t>(keyID >> 24), static_cast<std::uint8_t>(keyID >> 16),
          static_cast<std::uint8_t>(keyID >> 8), static_cast<std::uint8_t>(keyID)};
}

std::uint32_t readKeyID(std::span<const std::uint8_t> bytes) {
  // Needs at least four bytes, which the callers ensure: eight hex digits, a SHA-256 digest, or a
  // payload checked to be longer than the ID. Each byte is widened before the shift, since a
  // promoted int could be shifted into its sign bit.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// A key file usually ends in a newline; nothing in a key is white space.
std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  // Text of nothing but white space becomes empty here, which keeps npos out of the arithmetic
  // below.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::expected<std::uint32_t, std::string> parseKeyIDText(std::string_view text) {
  // Exactly eight hex digits; other lengths are refused without being parsed.
  const auto bytes = text.size() == 2 * keyIDSize ? parseHex(text) : std::nullopt;
  if (!bytes) return std::unexpected("nieprawidłowy identyfikator klucza");
  return readKeyID(*bytes);
}

std::expected<std::array<std::uint8_t, 32>, std::string> parseKeyBytes(std::string_view text,
                                                                       std::uint8_t keyType) {
  const auto bytes = base64Decode(text);
  if (!bytes) return std::unexpected("nieprawidłowe kodowanie base64 klucza");
  // One type byte and 32 key bytes. The length is checked before the first byte is read.
  if (bytes->size() != 33) return std::unexpected("nieprawidłowa długość klucza");
  if ((*bytes)[0] != keyType) return std::unexpected("nieobsługiwany algorytm klucza");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin() + 1, bytes->end(), key.begin());
  return key;
}

std::expected<void, std::string> checkKeyID(std::string_view name, std::uint32_t keyID,
                                            const Ed25519PublicKey& publicKey,
                                            std::uint8_t keyType) {
  // The ID covers the name too, so a renamed key fails here just like one with changed bytes.
  if (keyIDFor(name, keyType, publicKey) != keyID)
    return std::unexpected("identyfikator nie pasuje do klucza " + std::string(name));
  return {};
}

// ---- notes

const std::string malformedNote = "nieprawidłowy format notatki";

std::expected<std::vector<NoteSignature>, std::string> parseSignatureLines(std::string_view lines) {
  std::vector<NoteSignature> signatures;
  while (!lines.empty()) {
    // Checked before the next line is parsed: 100 lines are accepted, and a 101st refuses the
    // note. This also limits how many signatures openNote may have to verify.
    if (signatures.size() == maxSignatureLines)
      return std::unexpected("za dużo podpisów w notatce");
    const auto newline = lines.find('\n');  // the note ends in one
    auto signature = parseSignatureLine(lines.substr(0, newline));
    // One malformed line refuses the whole note, even if the others are good.
    if (!signature) return std::unexpected(signature.error());
    signatures.push_back(std::move(*signature));
    // Takes the newline along, so what remains is either empty or again ends in one, and the
    // search above succeeds on every round.
    lines.remove_prefix(newline + 1);
  }
  // Reached when the blank line is the very end of the note.
  if (signatures.empty()) return std::unexpected("brak podpisów w notatce");
  return signatures;
}

}  // namespace

// ---- Ed25519 through OpenSSL

std::optional<Ed25519PublicKey> ed25519PublicKey(const Ed25519Seed& seed) {
  const Pkey key = privateKey(seed);
  Ed25519PublicKey publicKey{};
  // Goes in as the room available and comes back as the number of bytes written, hence the
  // comparison afterwards.
  std::size_t size = publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) != 1 ||
      size != publicKey.size())
    return std::nullopt;
  return publicKey;
}

// Signing goes through libsodium: it takes about half the time of OpenSSL 3's
// EVP calls, and every registration waits for one signature. Both give the
// same bytes (Ed25519 signatures are deterministic).
std::array<std::uint8_t, 64> ed25519Sign(const Ed25519Seed& seed, const Ed25519PublicKey& publicKey,
                                         std::string_view message) {
  // Runs once, on the first signature, and is thread-safe as a function-local static. sodium_init
  // gives 0 on success and 1 if it was already initialised, so only a negative value is a failure.
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) std::abort();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};  // seed || public key
  static_assert(secretKey.size() ==
                std::tuple_size_v<Ed25519Seed> + std::tuple_size_v<Ed25519PublicKey>);
  // The public key must belong to the seed: it goes into the signature's hash, and with another
  // one the signature would not verify.
  std::memcpy(secretKey.data(), seed.data(), seed.size());
  std::memcpy(secretKey.data() + seed.size(), publicKey.data(), publicKey.size());
  std::array<std::uint8_t, ed25519SignatureSize> signature{};
  crypto_sign_detached(signature.data(), nullptr, messageBytes(message), message.size(),
                       secretKey.data());
  // An ordinary memset just before the array goes out of scope could be optimised away; this call
  // is made not to be.
  sodium_memzero(secretKey.data(), secretKey.size());
  return signature;
}

bool ed25519Verify(const Ed25519PublicKey& publicKey, std::string_view message,
                   std::span<const std::uint8_t> signature) {
  const Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  const MdCtx context(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. EVP_DigestVerify can return 0 or a negative value on failure, so only 1 counts as
  // verified. A signature of the wrong length fails here as well.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), messageBytes(message),
                          message.size()) == 1;
}

// ---- key texts

std::uint32_t keyIDFor(std::string_view name, std::uint8_t keyType,
                       const Ed25519PublicKey& publicKey) {
  // Hashes name, newline, type byte and public key, and keeps the first four bytes of the digest.
  // A valid name holds no newline, so the name's end is unambiguous.
  std::string input(name);
  input += '\n';
  input += static_cast<char>(keyType);
  input += asText(publicKey);
  return readKeyID(sha256(input));
}

std::string formatKeyText(const KeyText& fields, std::uint8_t keyType) {
  // The type byte goes in front of the key inside the base64 part, where parseKeyBytes looks for
  // it.
  std::vector<std::uint8_t> encoded{keyType};
  encoded.insert(encoded.end(), fields.key.begin(), fields.key.end());
  return fields.name + "+" + toLowerHex(keyIDBytes(fields.keyID)) + "+" + base64Encode(encoded);
}

std::expected<KeyText, std::string> parseKeyText(std::string_view text, std::uint8_t keyType) {
  const auto firstPlus = text.find('+');
  // Passes npos on when the first '+' is missing, so the single test below covers both separators.
  const auto secondPlus =
      firstPlus == std::string_view::npos ? firstPlus : text.find('+', firstPlus + 1);
  if (secondPlus == std::string_view::npos) return std::unexpected("nieprawidłowy format klucza");
  const std::string_view name = text.substr(0, firstPlus);
  // Valid names exclude '+', which is why the first one can be taken as the end of the name.
  if (!isValidKeyName(name)) return std::unexpected("nieprawidłowa nazwa klucza");
  // The base64 part may itself hold '+', so it is everything after the second.
  const auto keyID = parseKeyIDText(text.substr(firstPlus + 1, secondPlus - firstPlus - 1));
  if (!keyID) return std::unexpected(keyID.error());
  const auto key = parseKeyBytes(text.substr(secondPlus + 1), keyType);
  if (!key) return std::unexpected(key.error());
  return KeyText{std::string(name), *keyID, *key};
}

std::expected<NamedKeyPair, std::string> generateKeyPair(std::string_view name,
                                                         std::uint8_t keyType) {
  // Checked up front, because a name with '+' or white space would give a key text that cannot be
  // read back.
  if (!isValidKeyName(name)) return std::unexpected("nieprawidłowa nazwa klucza");
  Ed25519Seed seed{};
  // RAND_bytes returns 1 only on success; after any other result the seed must not be used.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    return std::unexpected("nie udało się wylosować klucza");
  const auto publicKey = ed25519PublicKey(seed);
  if (!publicKey) return std::unexpected("nie udało się utworzyć klucza");
  return NamedKeyPair{std::string(name), keyIDFor(name, keyType, *publicKey), *publicKey, seed};
}

// The key field holds the seed here, while the key ID is still the one computed from the public
// key.
std::string formatPrivateKeyText(const KeyText& seedFields, std::uint8_t keyType) {
  return std::string(signerKeyPrefix) + formatKeyText(seedFields, keyType);
}

std::expected<NamedKeyPair, std::string> parsePrivateKeyText(std::string_view text,
                                                             std::uint8_t keyType) {
  text = trimAsciiSpace(text);
  if (!text.starts_with(signerKeyPrefix)) return std::unexpected("nieprawidłowy format klucza");
  auto fields = parseKeyText(text.substr(signerKeyPrefix.size()), keyType);
  if (!fields) return std::unexpected(fields.error());
  // The text carries only the seed, so the public key is derived again; the ID check needs it,
  // since the ID is not computed from the seed.
  const auto publicKey = ed25519PublicKey(fields->key);
  if (!publicKey) return std::unexpected("nie udało się utworzyć klucza");
  if (auto checked = checkKeyID(fields->name, fields->keyID, *publicKey, keyType); !checked)
    return std::unexpected(checked.error());
  return NamedKeyPair{std::move(fields->name), fields->keyID, *publicKey, fields->key};
}

std::expected<KeyText, std::string> parsePublicKeyText(std::string_view text,
                                                       std::uint8_t keyType) {
  auto fields = parseKeyText(trimAsciiSpace(text), keyType);
  if (!fields) return std::unexpected(fields.error());
  // Here the key field is the public key itself and can be checked directly.
  if (auto checked = checkKeyID(fields->name, fields->keyID, fields->key, keyType); !checked)
    return std::unexpected(checked.error());
  return fields;
}

// ---- notes

// "— <name> <base64(key ID || signature)>", the newline already taken off.
std::expected<NoteSignature, std::string> parseSignatureLine(std::string_view line) {
  if (!line.starts_with(signaturePrefix)) return std::unexpected(malformedNote);
  line.remove_prefix(signaturePrefix.size());
  // The first space ends the name, as a valid name cannot contain one.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::unexpected(malformedNote);
  const std::string_view name = line.substr(0, space);
  const auto payload = base64Decode(line.substr(space + 1));
  // The payload must be longer than the four ID bytes, so an empty signature is refused. Its
  // length is otherwise left open, which lets lines from other kinds of keys parse.
  if (!isValidKeyName(name) || !payload || payload->size() <= keyIDSize)
    return std::unexpected(malformedNote);
  return NoteSignature{std::string(name), readKeyID(*payload),
                       std::vector<std::uint8_t>(payload->begin() + keyIDSize, payload->end())};
}

// The text runs up to the last blank line, the signature lines follow it.
std::expected<SignedNote, std::string> parseSignedNote(std::string_view note) {
  // The size limit of 1 MiB comes first, before the whole note is scanned as UTF-8.
  if (note.size() > maxNoteSize) return std::unexpected("notatka jest za duża");
  if (!isWellFormedNote(note) || !note.ends_with('\n')) return std::unexpected(malformedNote);
  const std::string_view text = noteText(note);
  // Equal sizes mean noteText found no blank line and returned the note unchanged.
  if (text.size() == note.size()) return std::unexpected(malformedNote);
  // Skips the newline that forms the blank line. In "hi\n\n" followed by signatures, the text is
  // the three bytes "hi\n" and the signature lines start at offset 4.
  auto signatures = parseSignatureLines(note.substr(text.size() + 1));
  if (!signatures) return std::unexpected(signatures.error());
  return SignedNote{std::string(text), std::move(*signatures)};
}

std::string formatSignatureLine(std::string_view name, std::uint32_t keyID,
                                std::span<const std::uint8_t> signature) {
  // Builds what parseSignatureLine takes apart, plus the final newline. The name is written as
  // given, without a check.
  std::vector<std::uint8_t> payload;
  const auto keyIDPart = keyIDBytes(keyID);
  payload.insert(payload.end(), keyIDPart.begin(), keyIDPart.end());
  payload.insert(payload.end(), signature.begin(), signature.end());
  std::string line(signaturePrefix);
  line += name;
  line += ' ';
  line += base64Encode(payload);
  line += '\n';
  return line;
}

std::string_view noteText(std::string_view note) {
  // Searching from the end lets the text contain blank lines of its own. The result keeps the
  // text's final newline, which is part of what is signed, and points into the note rather than
  // copying it.
  const auto blankLine = note.rfind("\n\n");
  return blankLine == std::string_view::npos ? note : note.substr(0, blankLine + 1);
}

bool isValidKeyName(std::string_view name) {
  // The excluded characters are the ones that separate fields: '+' in key texts, space and newline
  // in notes. Ill-formed UTF-8 is refused too.
  return !name.empty() && allCodePoints(name, [](char32_t c) {
    return c != '+' && !isUnicodeSpace(c) && !isControl(c);
  });
}

std::uint32_t noteKeyID(std::string_view name, const Ed25519PublicKey& publicKey) {
  return keyIDFor(name, noteKeyType, publicKey);
}

std::expected<NoteSigner, std::string> generateSigner(std::string_view name) {
  return asSigner<NoteSigner>(generateKeyPair(name, noteKeyType));
}

std::string formatSignerKey(const NoteSigner& signer) {
  // The seed takes the place of the key, as parsePrivateKeyText expects.
  return formatPrivateKeyText({signer.verifier.name, signer.verifier.keyID, signer.seed},
                              noteKeyType);
}

std::string formatVerifierKey(const NoteVerifier& verifier) {
  return formatKeyText({verifier.name, verifier.keyID, verifier.publicKey}, noteKeyType);
}

std::expected<NoteSigner, std::string> parseSignerKey(std::string_view text) {
  return asSigner<NoteSigner>(parsePrivateKeyText(text, noteKeyType));
}

std::expected<NoteVerifier, std::string> parseVerifierKey(std::string_view text) {
  return asVerifier<NoteVerifier>(parsePublicKeyText(text, noteKeyType));
}

std::string signNote(std::string_view text, const NoteSigner& signer) {
  // Without the final newline the one added below would not make a blank line, and the note could
  // not be split again. The assert vanishes in builds with NDEBUG, so callers must keep to this.
  assert(!text.empty() && text.ends_with('\n'));
  const auto signature = ed25519Sign(signer.seed, signer.verifier.publicKey, text);
  std::string note(text);
  // Completes the blank line after the signature was made; it is not part of the signed text.
  note += '\n';
  note += formatSignatureLine(signer.verifier.name, signer.verifier.keyID, signature);
  return note;
}

std::expected<std::string, std::string> openNote(std::string_view note,
                                                 const NoteVerifier& verifier) {
  const auto parts = parseSignedNote(note);
  if (!parts) return std::unexpected(parts.error());
  bool verified = false;
  for (const NoteSignature& line : parts->signatures) {
    // Name and key ID must both match. Lines from other keys are passed over without any effect on
    // the result.
    if (line.name != verifier.name || line.keyID != verifier.keyID) continue;
    // A known key's bad signature means a tampered note, not a stranger's line.
    if (!ed25519Verify(verifier.publicKey, parts->text, line.signature))
      return std::unexpected("nieprawidłowy podpis klucza " + verifier.name);
    // The loop goes on, so a second line from the same key must verify as well; one bad line among
    // them refuses the note.
    verified = true;
  }
  // A note signed only by other keys parses well but ends here, so text is returned only after
  // this key's signature was verified.
  if (!verified) return std::unexpected("brak ważnego podpisu klucza " + verifier.name);
  return parts->text;
}
