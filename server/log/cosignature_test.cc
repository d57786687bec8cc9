/*
 * Checks that a witness's cosignature signs the right bytes, opens again under its own key, and
 * counts once per key towards a quorum. Keys are generated afresh in each run, so the tests
 * compare layouts and verification results, not fixed signatures. noteWith puts lines behind a
 * log-signed checkpoint, payloadOf takes a line apart for inspection or tampering, and relabelled
 * gives one key a second name.
 */
#include "log/cosignature.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "log/base64.h"
#include "sha256.h"

namespace {

// Ends in '\n' because cosign signs note text in that form. Its first line is also the name the
// tests give the log's key.
constexpr std::string_view checkpointText =
    "example.com/behind-the-sofa\n20852163\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";
// The UTF-8 bytes of U+2014, which open a signature line.
constexpr std::string_view emDash = "\xE2\x80\x94";

// The line layout and key text tests spell out the default name, so a change here has to be made
// there too.
Cosigner makeCosigner(std::string_view name = "witness.example/w1") {
  auto cosigner = generateCosigner(name);
  EXPECT_TRUE(cosigner.has_value());
  return *cosigner;
}

// The checkpoint signed by a log, with `lines` appended.
std::string noteWith(std::string_view lines) {
  // A new log key per call will do, since openCosignatures is given the witness's key and not the
  // log's.
  const auto log = generateSigner("example.com/behind-the-sofa");
  return signNote(checkpointText, *log) + std::string(lines);
}

// The payload bytes of a signature line: key ID, then what was signed.
std::vector<std::uint8_t> payloadOf(std::string_view line) {
  // The '\n' has to go before decoding. Base64 holds no space, so the last space in the line is
  // the one before the payload.
  line.remove_suffix(1);
  const auto decoded = base64Decode(line.substr(line.rfind(' ') + 1));
  return decoded.value_or(std::vector<std::uint8_t>{});
}

TEST(Cosignature, SignedMessageIsHeaderTimeThenCheckpoint) {
  EXPECT_EQ(cosignedMessage(checkpointText, 1679315147),
            "cosignature/v1\ntime 1679315147\n" + std::string(checkpointText));
  // Header and time take 15 + 7 = 22 bytes here; time zero is still written out, as one digit.
  EXPECT_EQ(cosignedMessage(checkpointText, 0).substr(0, 22), "cosignature/v1\ntime 0\n");
}

TEST(Cosignature, KeyIDHashesTheCosignatureKeyType) {
  const Cosigner cosigner = makeCosigner();
  // The hashed input is the name, a newline, the type byte and the 32 raw key bytes. The key is
  // appended with an explicit length because it may contain zero bytes.
  std::string input = cosigner.verifier.name + "\n\x04";
  input.append(reinterpret_cast<const char*>(cosigner.verifier.publicKey.data()), 32);
  const Sha256Digest digest = sha256(input);
  // The ID is the digest's first four bytes, big-endian. Widening to 32 unsigned bits comes before
  // the shift, as a byte of 0x80 or more moved up 24 places would not fit a signed int.
  const std::uint32_t expected = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                                 std::uint32_t{digest[2]} << 8 | digest[3];
  EXPECT_EQ(cosigner.verifier.keyID, expected);
  // The same name and key must get a different ID as a log key, because lines are matched to keys
  // by name and ID.
  EXPECT_NE(cosigner.verifier.keyID,
            noteKeyID(cosigner.verifier.name, cosigner.verifier.publicKey));
}

TEST(Cosignature, LineCarriesKeyIDBigEndianTimestampAndSignature) {
  const Cosigner cosigner = makeCosigner();
  // Eight different bytes, so that a reversed or swapped byte order would show in the payload.
  const std::uint64_t timestamp = 0x0102030405060708;
  const std::string line = cosign(checkpointText, timestamp, cosigner);
  EXPECT_TRUE(line.starts_with(std::string(emDash) + " witness.example/w1 "));
  EXPECT_TRUE(line.ends_with('\n'));
  const auto payload = payloadOf(line);
  // Key ID, time and signature make 76 bytes. This stops the test on a mismatch, since the code
  // below indexes into the payload.
  ASSERT_EQ(payload.size(), 4u + 8u + 64u);
  const std::uint32_t keyID = std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 |
                              std::uint32_t{payload[2]} << 8 | payload[3];
  EXPECT_EQ(keyID, cosigner.verifier.keyID);
  EXPECT_EQ(std::vector<std::uint8_t>(payload.begin() + 4, payload.begin() + 12),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const std::vector<std::uint8_t> signature(payload.begin() + 12, payload.end());
  // The signature is over the rebuilt message, which holds the time and the checkpoint but neither
  // the witness's name nor its key ID.
  EXPECT_TRUE(ed25519Verify(cosigner.verifier.publicKey, cosignedMessage(checkpointText, timestamp),
                            signature));
}

TEST(Cosignature, OpensItsOwnLineAndIgnoresOtherKeys) {
  const Cosigner cosigner = makeCosigner();
  const Cosigner other = makeCosigner("witness.example/w2");
  const std::string line = cosign(checkpointText, 1700000000, cosigner);
  // The other witness's line comes first and has the earlier time, 5, so picking the first or the
  // earliest line without regard to its key would fail here.
  const auto opened =
      openCosignatures(noteWith(cosign(checkpointText, 5, other) + line), cosigner.verifier);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->timestamp, 1700000000u);
  EXPECT_EQ(opened->line, line);
}

TEST(Cosignature, RefusesWhatDoesNotVerify) {
  const Cosigner cosigner = makeCosigner();
  const std::string line = cosign(checkpointText, 1700000000, cosigner);
  // The same key signing as a log (no cosignature header) is not a cosignature.
  NoteSigner asLog{{cosigner.verifier.name, cosigner.verifier.keyID, cosigner.verifier.publicKey},
                   cosigner.seed};
  // signNote puts an empty line between text and signatures; the + 1 skips its '\n' and leaves the
  // bare signature line.
  const std::string plainLine = signNote(checkpointText, asLog).substr(checkpointText.size() + 1);

  // Bytes 4 to 11 hold the big-endian time, so flipping the lowest bit of byte 11 turns 1700000000
  // into 1700000001 under an unchanged signature.
  auto payload = payloadOf(line);
  payload[11] ^= 1;  // another timestamp than the one signed
  // formatSignatureLine writes the key ID itself, so the four ID bytes are cut from the payload
  // first.
  const std::string otherTime = formatSignatureLine(cosigner.verifier.name, cosigner.verifier.keyID,
                                                    std::span(payload).subspan(4));
  // Eight 0xFF bytes are the time 2^64 - 1. The signature below is made over that same time, so
  // the range limit is what has to refuse this line.
  std::vector<std::uint8_t> future(8, 0xFF);
  const auto futureSignature = ed25519Sign(cosigner.seed, cosigner.verifier.publicKey,
                                           cosignedMessage(checkpointText, ~std::uint64_t{0}));
  future.insert(future.end(), futureSignature.begin(), futureSignature.end());
  const std::string beyondInt64 =
      formatSignatureLine(cosigner.verifier.name, cosigner.verifier.keyID, future);

  // The size goes up by one and the hash line stays. The log signs this text properly below, which
  // leaves the witness's line as the part that does not fit.
  const std::string tamperedText = "example.com/behind-the-sofa\n20852164\n" +
                                   std::string(checkpointText.substr(checkpointText.find("Cs")));
  const struct {
    const char* what;
    std::string note;
  } cases[] = {
      {"no line of this key", noteWith("")},
      {"signed without the cosignature header", noteWith(plainLine)},
      {"timestamp changed", noteWith(otherTime)},
      {"timestamp above 2^63 - 1", noteWith(beyondInt64)},
      {"checkpoint changed",
       signNote(tamperedText, *generateSigner("example.com/behind-the-sofa")) + line},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(openCosignatures(c.note, cosigner.verifier).has_value()) << c.what;
}

// The witness's key under another name, as a second --witness could list
// it; its key ID is the one that name makes.
Cosigner relabelled(const Cosigner& cosigner, std::string_view name) {
  Cosigner renamed = cosigner;
  renamed.verifier.name = std::string(name);
  // The ID hashes the name, so it is made anew; seed and public key stay, and the result can still
  // cosign.
  renamed.verifier.keyID = keyIDFor(name, cosignatureKeyType, cosigner.verifier.publicKey);
  return renamed;
}

TEST(Cosignature, RepeatedWitnessIsOneKeyUnderAnyName) {
  const Cosigner a = makeCosigner("swiadek.example/a");
  const Cosigner b = makeCosigner("swiadek.example/b");
  const Cosigner aAgain = relabelled(a, "swiadek.example/drugi");
  const auto twice = "świadek " + formatCosignatureVerifierKey(a.verifier) +
                     " podany dwa razy: kworum liczy różnych świadków";
  // With two names the message gives both, the first listed first; an exact repeat is reported by
  // its whole key text instead.
  const std::string underTwoNames =
      "świadek swiadek.example/a podany drugi raz jako swiadek.example/drugi (ten sam klucz "
      "publiczny): kworum liczy różnych świadków";
  // The "apart" case needs more than a comparison of neighbours. One name with two keys is
  // accepted, as the keys and therefore the key IDs differ.
  const struct {
    const char* what;
    std::vector<CosignatureVerifier> witnesses;
    std::optional<std::string> expected;
  } cases[] = {
      {"two keys", {a.verifier, b.verifier}, std::nullopt},
      {"one key", {a.verifier}, std::nullopt},
      {"one key text twice", {a.verifier, b.verifier, a.verifier}, twice},
      {"one key under two names", {a.verifier, aAgain.verifier}, underTwoNames},
      {"one key under two names, apart", {a.verifier, b.verifier, aAgain.verifier}, underTwoNames},
      {"one name, two keys",
       {a.verifier, relabelled(b, "swiadek.example/a").verifier},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repeatedWitness(c.witnesses), c.expected) << c.what;
}

TEST(Cosignature, QuorumCountsAKeyOnceUnderAnyName) {
  // A cosignature does not sign the witness's name: a's line relabelled
  // with the second name's key ID verifies under that name too.
  const NoteSigner log = *generateSigner("example.com/behind-the-sofa");
  const Cosigner a = makeCosigner("swiadek.example/a");
  const Cosigner aAgain = relabelled(a, "swiadek.example/drugi");
  const Cosigner b = makeCosigner("swiadek.example/b");
  const std::string note = signNote(checkpointText, log) + cosign(checkpointText, 100, a) +
                           cosign(checkpointText, 100, aAgain);
  // Makes sure the relabelled line does verify; otherwise quorum 2 could fail below merely because
  // that line was invalid.
  ASSERT_TRUE(openCosignatures(note, aAgain.verifier).has_value());
  const struct {
    const char* what;
    std::vector<CosignatureVerifier> witnesses;
    std::size_t quorum;
    bool met;
  } cases[] = {
      {"one key under two names, quorum 2", {a.verifier, aAgain.verifier}, 2, false},
      {"one key under two names, quorum 1", {a.verifier, aAgain.verifier}, 1, true},
      {"the same key, listed second first", {aAgain.verifier, a.verifier}, 2, false},
      {"a and b, b silent, quorum 2", {a.verifier, b.verifier}, 2, false},
  };
  for (const auto& c : cases) {
    const auto opened = openCosignedCheckpoint(note, {log.verifier, c.witnesses, c.quorum});
    EXPECT_EQ(opened.has_value(), c.met) << c.what;
    // Each unmet case has quorum 2 and one key that signed, so the message must count 1 of 2. That
    // also tells it apart from a failure on the log's signature.
    if (!c.met) {
      EXPECT_TRUE(opened.error().starts_with("za mało kontrasygnat świadków (1 z 2"))
          << c.what << ": " << opened.error();
    }
  }
}

TEST(Cosignature, KeyTextsRoundTripAndKeepTheirType) {
  const Cosigner cosigner = makeCosigner();
  const std::string signerText = formatCosignerKey(cosigner);
  const std::string verifierText = formatCosignatureVerifierKey(cosigner.verifier);
  EXPECT_TRUE(signerText.starts_with("PRIVATE+KEY+witness.example/w1+"));
  // base64 of 0x04 followed by the key starts with "B".
  // (The key's base64 may hold '+' itself: it starts after the second one.)
  EXPECT_EQ(verifierText.substr(verifierText.find('+', verifierText.find('+') + 1) + 1, 1), "B");

  // The added '\n' stands for a key read from a file with a line end.
  const auto parsedSigner = parseCosignerKey(signerText + "\n");
  ASSERT_TRUE(parsedSigner.has_value()) << parsedSigner.error();
  // The private text carries the seed alone, so an equal public key shows it was derived again on
  // parsing.
  EXPECT_EQ(parsedSigner->verifier.publicKey, cosigner.verifier.publicKey);
  EXPECT_EQ(parsedSigner->verifier.keyID, cosigner.verifier.keyID);
  const auto parsedVerifier = parseCosignatureVerifierKey(verifierText);
  ASSERT_TRUE(parsedVerifier.has_value()) << parsedVerifier.error();
  EXPECT_EQ(parsedVerifier->publicKey, cosigner.verifier.publicKey);

  // A log's keys are not a witness's, and the other way round.
  const auto log = generateSigner("example.com/log");
  EXPECT_FALSE(parseCosignatureVerifierKey(formatVerifierKey(log->verifier)).has_value());
  EXPECT_FALSE(parseCosignerKey(formatSignerKey(*log)).has_value());
  EXPECT_FALSE(parseVerifierKey(verifierText).has_value());
  EXPECT_FALSE(parseSignerKey(signerText).has_value());

  // A key ID that does not match the key.
  std::string wrongID = verifierText;
  const auto idAt = wrongID.find('+') + 1;
  // Swaps the first ID digit for another valid hex digit, so the text stays well formed and the
  // mismatch with the key is what gets refused.
  wrongID[idAt] = wrongID[idAt] == '0' ? '1' : '0';
  EXPECT_FALSE(parseCosignatureVerifierKey(wrongID).has_value());
}

}  // namespace
