// The input as a signed note to open with the log's key, as a text to sign,
// and as a verifier or signer key text. A note opens only with the very line
// the log's key makes for its text; a signed text opens back unchanged
// exactly when it is well-formed; keys read back from their own text.

#include <algorithm>

#include "fuzz.h"
#include "log/note.h"

namespace {

const NoteSigner& logSigner() {
  static const NoteSigner signer = [] {
    const auto parsed = parseSignerKey(fuzzLogKey);
    if (!parsed) fuzzFailed("the log key in log.key parses", __FILE__, __LINE__);
    return *parsed;
  }();
  return signer;
}

bool sameVerifier(const NoteVerifier& a, const NoteVerifier& b) {
  return a.name == b.name && a.keyID == b.keyID && a.publicKey == b.publicKey;
}

// Well-formed UTF-8 without control characters other than the newline.
bool isNoteText(std::string_view text) {
  // Control bytes can only stand alone in well-formed UTF-8.
  return isWellFormedUtf8(text) && std::ranges::none_of(text, [](char c) {
           return static_cast<unsigned char>(c) < 0x20 && c != '\n';
         });
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// `keyText` ("[PRIVATE+KEY+]<name>+<8 hex>+<key>") with its key ID in lowercase.
std::string withLowerKeyID(std::string keyText, std::size_t keyIDAt) {
  for (std::size_t i = keyIDAt; i < keyIDAt + 8 && i < keyText.size(); ++i)
    if (keyText[i] >= 'A' && keyText[i] <= 'F') keyText[i] = static_cast<char>(keyText[i] + 32);
  return keyText;
}

void checkOpen(std::string_view note, std::uint8_t flip) {
  const NoteSigner& signer = logSigner();
  const auto text = openNote(note, signer.verifier);
  if (!text) return;
  FUZZ_CHECK(!text->empty() && text->ends_with('\n'));
  FUZZ_CHECK(isNoteText(*text));
  FUZZ_CHECK(note.starts_with(*text + "\n"));
  // Signing is deterministic, so the only line that verifies is the one the key makes.
  const std::string signedNote = signNote(*text, signer);
  FUZZ_CHECK(note.find(std::string_view(signedNote).substr(text->size() + 1)) !=
             std::string_view::npos);
  FUZZ_CHECK(openNote(signedNote, signer.verifier) == text);
  // Any change to the note's text breaks its signature.
  if (flip != 0) {
    std::string tampered(note);
    tampered[flip % text->size()] ^= static_cast<char>(flip);
    FUZZ_CHECK(!openNote(tampered, signer.verifier));
  }
}

void checkSign(std::string_view text) {
  if (text.empty() || !text.ends_with('\n')) return;
  const NoteSigner& signer = logSigner();
  const auto opened = openNote(signNote(text, signer), signer.verifier);
  FUZZ_CHECK(opened.has_value() == isNoteText(text));
  if (opened) FUZZ_CHECK(*opened == text);
}

void checkKeys(std::string_view keyText) {
  if (const auto verifier = parseVerifierKey(keyText)) {
    FUZZ_CHECK(isValidKeyName(verifier->name));
    FUZZ_CHECK(noteKeyID(verifier->name, verifier->publicKey) == verifier->keyID);
    const std::string formatted = formatVerifierKey(*verifier);
    FUZZ_CHECK(formatted == withLowerKeyID(trimmed(keyText), verifier->name.size() + 1));
    const auto again = parseVerifierKey(formatted);
    FUZZ_CHECK(again && sameVerifier(*again, *verifier));
  }
  if (const auto signer = parseSignerKey(keyText)) {
    const NoteVerifier& verifier = signer->verifier;
    FUZZ_CHECK(noteKeyID(verifier.name, verifier.publicKey) == verifier.keyID);
    const std::string formatted = formatSignerKey(*signer);
    const std::size_t keyIDAt = std::string_view("PRIVATE+KEY+").size() + verifier.name.size() + 1;
    FUZZ_CHECK(formatted == withLowerKeyID(trimmed(keyText), keyIDAt));
    const auto again = parseSignerKey(formatted);
    FUZZ_CHECK(again && again->seed == signer->seed && sameVerifier(again->verifier, verifier));
    // The public half signs for the private half.
    const auto publicHalf = parseVerifierKey(formatVerifierKey(verifier));
    FUZZ_CHECK(publicHalf && sameVerifier(*publicHalf, verifier));
    FUZZ_CHECK(openNote(signNote("x\n", *signer), *publicHalf) == "x\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = asText(data, size);
  checkOpen(input, size > 0 ? data[size / 2] : 0);
  checkSign(input);
  checkKeys(input);
  return 0;
}
