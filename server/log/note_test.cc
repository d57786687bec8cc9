/*
 * Checks the key texts, key IDs, signing and opening of notes, both against known bytes and
 * against keys made on the spot. One fixed key pair with its published note pins the exact output.
 * The SignedNote fixture signs a small text with a fresh key, and its tests then bend the result
 * with changed bytes, foreign signers, bad forms and exceeded limits. Many refusals are compared
 * by their whole Polish message, so rewording an error in the library breaks these tables.
 */
#include "log/note.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "log/base64.h"

namespace {

// The failure's text, or nothing when it succeeded.
template <typename T>
std::string errorOf(const std::expected<T, std::string>& result) {
  // The empty string stands for success, so comparing with a non-empty message also fails when bad
  // input was accepted.
  return result ? std::string() : result.error();
}

// The example key and note of Go's golang.org/x/mod/sumdb/note documentation.
constexpr std::string_view peterSignerKey =
    "PRIVATE+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz";
// Carries the same name and key ID as the signer key, because both IDs are hashed from the public
// key. The encoded part differs: the seed there, the public key here.
constexpr std::string_view peterVerifierKey =
    "PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW";
constexpr std::string_view peterText =
    "If you think cryptography is the answer to your problem,\n"
    "then you don't know what your problem is.\n";
// The payload is 68 bytes, a 4-byte key ID and a 64-byte signature, which base64 spells in 92
// characters.
constexpr std::string_view peterSignatureLine =
    "\xE2\x80\x94 PeterNeumann "
    "x08go/ZJkuBS9UG/"
    "SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n";

constexpr std::string_view emDash = "\xE2\x80\x94";

// The line that `signer` adds under `text`.
std::string signatureLine(std::string_view text, const NoteSigner& signer) {
  // signNote returns the text, one newline for the blank line, then the signature line, so
  // skipping text.size() + 1 bytes leaves just that line, with its own newline.
  return signNote(text, signer).substr(text.size() + 1);
}

// A well-formed line by a key nobody here knows.
std::string strangerLine() {
  // The 68 bytes have the length of a real payload, 4 for the key ID and 64 for the signature, so
  // the line passes the form checks and can be ignored only for its unknown name and key ID.
  return std::string(emDash) + " stranger.example " + base64Encode(std::string(68, 'x')) + "\n";
}

TEST(NoteKeys, MatchTheGoExampleByteForByte) {
  const auto signer = parseSignerKey(peterSignerKey);
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->verifier.name, "PeterNeumann");
  EXPECT_EQ(signer->verifier.keyID, 0xc74f20a3u);
  EXPECT_EQ(formatSignerKey(*signer), peterSignerKey);
  EXPECT_EQ(formatVerifierKey(signer->verifier), peterVerifierKey);

  const auto verifier = parseVerifierKey(peterVerifierKey);
  ASSERT_TRUE(verifier) << verifier.error();
  EXPECT_EQ(verifier->publicKey, signer->verifier.publicKey);
  // Recomputes the ID from the name and the public key, independently of the hex digits in the
  // text.
  EXPECT_EQ(noteKeyID(verifier->name, verifier->publicKey), 0xc74f20a3u);
}

// Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, which is
// why the whole note can be compared and not merely verified.
TEST(SignNote, MatchesTheGoExampleByteForByte) {
  const auto signer = parseSignerKey(peterSignerKey).value();
  const std::string expected = std::string(peterText) + "\n" + std::string(peterSignatureLine);
  EXPECT_EQ(signNote(peterText, signer), expected);
  EXPECT_EQ(openNote(expected, parseVerifierKey(peterVerifierKey).value()), peterText);
}

TEST(NoteKeys, GeneratedKeysSurviveTheirTexts) {
  const auto signer = generateSigner("tq.example/log");
  ASSERT_TRUE(signer) << signer.error();
  const auto parsedSigner = parseSignerKey(formatSignerKey(*signer));
  ASSERT_TRUE(parsedSigner) << parsedSigner.error();
  EXPECT_EQ(parsedSigner->seed, signer->seed);
  EXPECT_EQ(parsedSigner->verifier.publicKey, signer->verifier.publicKey);
  EXPECT_EQ(parsedSigner->verifier.keyID, signer->verifier.keyID);

  const auto verifier = parseVerifierKey(formatVerifierKey(signer->verifier));
  ASSERT_TRUE(verifier) << verifier.error();
  EXPECT_EQ(verifier->name, "tq.example/log");
  EXPECT_EQ(verifier->publicKey, signer->verifier.publicKey);

  // Two calls with one name must give different seeds, which shows that the name does not
  // determine the key.
  EXPECT_NE(generateSigner("tq.example/log").value().seed, signer->seed);
  EXPECT_FALSE(generateSigner("tq example"));
}

TEST(NoteKeys, ParsingChecksEveryField) {
  const auto peter = parseVerifierKey(peterVerifierKey).value();
  // Builds a key text from a chosen type byte and the first keyLength bytes of the real key,
  // keeping the ID c74f20a3. Type 0x02 must be reported as an unsupported algorithm, so that check
  // has to come before the comparison of IDs.
  const auto withKeyBytes = [&](std::uint8_t algorithm, std::size_t keyLength) {
    std::vector<std::uint8_t> bytes{algorithm};
    bytes.insert(bytes.end(), peter.publicKey.begin(), peter.publicKey.begin() + keyLength);
    return "PeterNeumann+c74f20a3+" + base64Encode(bytes);
  };
  struct Case {
    std::string text;
    std::string_view error;  // empty when the key is accepted
  };
  // The text is split at its first two '+' signs, because base64 may itself contain '+'. So
  // "Peter+Neumann+..." offers "Neumann" as the key ID, and a trailing "+x" counts as part of the
  // base64, making 46 characters where a multiple of four is needed. The ID takes exactly eight
  // digits: "0c74f20a3" has the same value but is refused.
  const Case cases[] = {
      {std::string(peterVerifierKey), ""},
      {std::string(peterVerifierKey) + "\n", ""},  // as read from a file
      {"PeterNeumann+C74F20A3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW", ""},
      {"PeterNeumann+c74f20a4+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "identyfikator nie pasuje do klucza PeterNeumann"},
      {"PeterNeumann+c74f20a+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "nieprawidłowy identyfikator klucza"},
      {"PeterNeumann+0c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "nieprawidłowy identyfikator klucza"},
      {"PeterNeumann+c74f20g3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "nieprawidłowy identyfikator klucza"},
      {withKeyBytes(0x02, 32), "nieobsługiwany algorytm klucza"},
      {withKeyBytes(0x01, 31), "nieprawidłowa długość klucza"},
      {"PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10T",
       "nieprawidłowe kodowanie base64 klucza"},
      {"PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq_LDE4izWy10TW",
       "nieprawidłowe kodowanie base64 klucza"},
      {"PeterNeumann+c74f20a3", "nieprawidłowy format klucza"},
      {"PeterNeumann", "nieprawidłowy format klucza"},
      {"", "nieprawidłowy format klucza"},
      {"+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW", "nieprawidłowa nazwa klucza"},
      {"Peter+Neumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "nieprawidłowy identyfikator klucza"},
      {"PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW+x",
       "nieprawidłowe kodowanie base64 klucza"},
      {"Peter Neumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "nieprawidłowa nazwa klucza"},
  };
  for (const auto& c : cases) {
    const auto verifier = parseVerifierKey(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(verifier) << c.text << ": " << verifier.error();
    } else {
      EXPECT_EQ(errorOf(verifier), c.error) << c.text;
    }
  }
}

TEST(NoteKeys, SignerKeyMustBePrivateAndMatchItsSeed) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The prefix is checked first, then the ID against the public key derived from the seed. A
  // public key put in the seed's place is still 32 bytes with a valid type byte, so only the ID
  // comparison catches it. The name is hashed too, so changing Peter to Paul breaks the match even
  // with the right seed.
  const Case cases[] = {
      {"PRIVATE+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz\r\n", ""},
      // The verifier key where a signer key belongs.
      {peterVerifierKey, "nieprawidłowy format klucza"},
      {"PRIVATE+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz",
       "nieprawidłowy format klucza"},
      // The public key's ID would match the seed's public key only by chance.
      {"PRIVATE+KEY+PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",
       "identyfikator nie pasuje do klucza PeterNeumann"},
      {"PRIVATE+KEY+PaulNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz",
       "identyfikator nie pasuje do klucza PaulNeumann"},
  };
  for (const auto& c : cases) {
    const auto signer = parseSignerKey(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(signer) << c.text << ": " << signer.error();
    } else {
      EXPECT_EQ(errorOf(signer), c.error) << c.text;
    }
  }
}

TEST(NoteKeys, NamesHoldNeitherPlusNorSpaceNorControl) {
  const std::string_view valid[] = {"a", "tq.example/log", "PeterNeumann", "\u017C\u00F3\u0142w"};
  for (const auto name : valid) EXPECT_TRUE(isValidKeyName(name)) << name;
  // The overlong cases are '/' (0x2F) written in two, three and four bytes instead of one. ED A0
  // 80 would be the surrogate U+D800 and F4 90 80 80 would be U+110000, one past the last code
  // point.
  const std::string_view invalid[] = {
      "",
      "a+b",
      "a b",
      "a\tb",
      "a\n",
      "a\x01",
      "a\x7F",
      "a\u0085b",
      "a\u00A0b",
      "a\u2003b",
      "a\u3000b",  // Unicode spaces
      "\xFF",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xF0\x80\x80\xAF",  // not UTF-8, overlong
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "a\xE2\x80",  // surrogate, too large, cut short
  };
  for (const auto name : invalid) EXPECT_FALSE(isValidKeyName(name)) << name;
}

class SignedNote : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so each has its own key. The members initialise
  // in the order declared, and note must stay last because it uses both signer and text.
  const NoteSigner signer = generateSigner("tq.example/log").value();
  const std::string text = "tq.example/log\n3\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
  const std::string note = signNote(text, signer);
};

TEST_F(SignedNote, OpensToItsText) { EXPECT_EQ(openNote(note, signer.verifier), text); }

TEST_F(SignedNote, TextsWithBlankLinesSplitAtTheLastOne) {
  // The text "a\n\n" gives a note with three newlines in a row. The last pair of them marks the
  // split, so the first two stay in the text. Splitting at the first blank line would cut
  // "a\n\nb\n" down to "a\n".
  for (const std::string_view body : {"a\n\nb\n", "a\n\n", "\n", "a\n\n\n"}) {
    EXPECT_EQ(openNote(signNote(body, signer), signer.verifier), body) << body;
  }
}

TEST_F(SignedNote, AnyChangedByteIsRejected) {
  for (std::size_t i = 0; i < note.size(); ++i) {
    std::string changed = note;
    // Flipping the lowest bit can turn a final base64 digit '0' (52) into '1' (53). These differ
    // only in the two bits left unused before '=', so the test also relies on decoding that
    // refuses unused bits that are not zero.
    changed[i] ^= 0x01;
    EXPECT_FALSE(openNote(changed, signer.verifier)) << "byte " << i;
  }
}

TEST_F(SignedNote, OtherKeysDoNotOpenIt) {
  // Same name but another key, hence another key ID: the line counts as a stranger's, and the
  // error is a missing signature, not a bad one.
  const auto sameName = generateSigner(signer.verifier.name).value();
  EXPECT_EQ(errorOf(openNote(note, sameName.verifier)),
            "brak ważnego podpisu klucza tq.example/log");

  NoteVerifier otherName = signer.verifier;
  otherName.name = "tq.example/other";
  // The ID must be recomputed because the name is part of its hash; the public key stays the one
  // that signed.
  otherName.keyID = noteKeyID(otherName.name, otherName.publicKey);
  EXPECT_EQ(errorOf(openNote(note, otherName)), "brak ważnego podpisu klucza tq.example/other");

  // Name and key ID match but the key does not: a forged line, not a stranger's.
  NoteVerifier colliding = sameName.verifier;
  colliding.keyID = signer.verifier.keyID;
  EXPECT_EQ(errorOf(openNote(note, colliding)), "nieprawidłowy podpis klucza tq.example/log");
}

TEST_F(SignedNote, OtherSignersLinesAreIgnored) {
  const auto witness = generateSigner("witness.example").value();
  const std::string both = note + signatureLine(text, witness);
  EXPECT_EQ(openNote(both, signer.verifier), text);
  EXPECT_EQ(openNote(both, witness.verifier), text);

  // The verifier's line need not come first: the other signer's line now precedes it.
  const std::string witnessFirst = signNote(text, witness) + signatureLine(text, signer);
  EXPECT_EQ(openNote(witnessFirst, signer.verifier), text);

  // A line of the other key under our name, with another key ID.
  const auto sameName = generateSigner(signer.verifier.name).value();
  EXPECT_EQ(openNote(note + signatureLine(text, sameName), signer.verifier), text);
}

TEST_F(SignedNote, ALineOfOurKeyThatFailsSpoilsTheNote) {
  const std::string otherText = "tq.example/log\n4\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
  // The note already holds a valid line by this key, so openNote may not accept at the first
  // success: a later line with the same name and key ID that fails must still refuse the note.
  EXPECT_EQ(errorOf(openNote(note + signatureLine(otherText, signer), signer.verifier)),
            "nieprawidłowy podpis klucza tq.example/log");
}

TEST_F(SignedNote, MalformedNotesAreRefused) {
  const std::string line = signatureLine(text, signer);
  // Base64 has no spaces, so the last space of the line comes just before the payload. The payload
  // keeps the final newline, and the cases below need not add one.
  const std::string payload = line.substr(line.rfind(' ') + 1);
  const std::string name = signer.verifier.name;
  const std::string_view malformed = "nieprawidłowy format notatki";
  struct Case {
    std::string note;
    std::string_view error;
  };
  // Form is checked before signatures: putting "a\tb\n" in front would also spoil the signature,
  // yet the expected error is the malformed one. In note + "\n" the last blank line moves to the
  // very end, so the signed note becomes the text and no signature lines remain. "AAAAAA==" holds
  // a key ID followed by an empty signature.
  const Case cases[] = {
      {text + line, malformed},                           // no blank line
      {"\n" + line, malformed},                           // no text
      {text + "\n", "brak podpisów w notatce"},           // no signature line
      {note.substr(0, note.size() - 1), malformed},       // last line unterminated
      {note + "\n", "brak podpisów w notatce"},           // blank line after the signatures
      {text + "\n- " + name + " " + payload, malformed},  // hyphen for the em dash
      {text + "\n" + std::string(emDash) + name + " " + payload, malformed},
      {text + "\n" + std::string(emDash) + " " + name + payload, malformed},
      {text + "\n" + std::string(emDash) + " " + name + "  " + payload, malformed},
      {text + "\n" + std::string(emDash) + " " + name + " \n", malformed},
      {text + "\n" + std::string(emDash) + " " + name + " AAAAAA==\n", malformed},  // 4 bytes
      {text + "\n" + std::string(emDash) + " a+b " + payload, malformed},
      {note + "\r", malformed},
      {note.substr(0, note.size() - 1) + "\r\n", malformed},
      {"a\tb\n" + note, malformed},      // control character
      {"\xFF\n" + note, malformed},      // not UTF-8
      {"\xE2\x80\n" + note, malformed},  // cut-short UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(openNote(c.note, signer.verifier)), c.error) << c.note;
}

TEST_F(SignedNote, SignatureLinesAreBounded) {
  std::string strangers;
  // Together with the signer's own line this makes 100, the most allowed; one more stranger is
  // refused although the signer's line is still valid. The 99 lines are identical, so repeated
  // strangers are accepted as well.
  for (int i = 0; i < 99; ++i) strangers += strangerLine();
  EXPECT_EQ(openNote(note + strangers, signer.verifier), text);
  EXPECT_EQ(errorOf(openNote(note + strangers + strangerLine(), signer.verifier)),
            "za dużo podpisów w notatce");
}

TEST_F(SignedNote, SizeIsBoundedAtOneMebibyte) {
  const std::size_t lineSize = signatureLine(text, signer).size();
  // The 1 is the newline of the blank line. The signature line has 4 + 14 + 1 + 92 + 1 = 112 bytes
  // whatever the text, which leaves 1048576 - 112 - 1 = 1048463 bytes for the text with its final
  // newline.
  const std::size_t largestText = (1 << 20) - lineSize - 1;
  const std::string largest(largestText - 1, 'a');
  const std::string fits = signNote(largest + "\n", signer);
  ASSERT_EQ(fits.size(), std::size_t{1} << 20);
  EXPECT_TRUE(openNote(fits, signer.verifier));
  // One more 'a' makes the note 1048577 bytes, a single byte over the limit.
  EXPECT_EQ(errorOf(openNote(signNote(largest + "a\n", signer), signer.verifier)),
            "notatka jest za duża");
}

}  // namespace
