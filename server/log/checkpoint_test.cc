/*
 * Tests the checkpoint and proof texts in both directions, then the byte-exact opening of log
 * notes. The strictness tests are tables that vary one detail of a good text and name the exact
 * error, so they also fix which check fires first. The proof tests share a fixture that wraps
 * given lines in a header, a blank line and a note. The note tests sign with newly generated keys
 * and then rearrange or alter the signature lines.
 */
#include "log/checkpoint.h"

#include <gtest/gtest.h>

#include <numeric>

#include "log/base64.h"
#include "log/note.h"

namespace {

// The failure's text, or nothing when it succeeded.
template <typename T>
std::string errorOf(const std::expected<T, std::string>& result) {
  // Success becomes an empty string, so an input wrongly accepted shows up as a mismatch with the
  // expected message.
  return result ? std::string() : result.error();
}

// The example of the C2SP checkpoint format.
constexpr std::string_view sofaCheckpoint =
    "example.com/behind-the-sofa\n20852163\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";

// Fills the digest with consecutive bytes, so digestOf(1) runs from 1 to 32 and different starts
// give different digests. A path parsed in the wrong order would therefore not compare equal.
Sha256Digest digestOf(std::uint8_t first) {
  Sha256Digest digest{};
  std::iota(digest.begin(), digest.end(), first);
  return digest;
}

TEST(Checkpoint, ParsesAndFormatsTheExample) {
  const auto checkpoint = parseCheckpoint(sofaCheckpoint);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  EXPECT_EQ(checkpoint->origin, "example.com/behind-the-sofa");
  EXPECT_EQ(checkpoint->size, 20852163u);
  // "Cs" is digits 2 and 44, whose first eight bits are 0x0a; the closing "q2I=" ends in 0x62.
  // Checking both ends shows the root was neither shifted nor cut.
  EXPECT_EQ(checkpoint->root[0], 0x0a);
  EXPECT_EQ(checkpoint->root[31], 0x62);
  EXPECT_EQ(formatCheckpoint(*checkpoint), sofaCheckpoint);
}

TEST(Checkpoint, ParsingIsStrict) {
  const std::string root = base64Encode(digestOf(0));
  const std::string_view malformed = "nieprawidłowy format punktu kontrolnego";
  const std::string_view badSize = "nieprawidłowy rozmiar drzewa w punkcie kontrolnym";
  const std::string_view badRoot = "nieprawidłowy korzeń drzewa w punkcie kontrolnym";
  struct Case {
    std::string text;
    std::string_view error;  // empty when accepted
  };
  // The two sizes around the limit are 2^64 - 1, accepted, and 2^64, refused. Roots of 31 and 33
  // bytes are valid base64 of the wrong length, while the 43-character root lost its '=' and is
  // not valid base64 at all.
  const Case cases[] = {
      {"log\n0\n" + root + "\n", ""},
      {"log\n18446744073709551615\n" + root + "\n", ""},
      {"log\n7\n" + root + "\nextension\nanother one\n", ""},
      {"log\n7\n" + root, badRoot},  // no final newline
      {"log\n7\n" + root + "\nextension", malformed},
      {"log\n7\n" + root + "\n\n", malformed},  // empty extension line
      {"\n7\n" + root + "\n", malformed},
      {"", malformed},
      {"log\n7\n", badRoot},
      {"log\n07\n" + root + "\n", badSize},
      {"log\n00\n" + root + "\n", badSize},
      {"log\n\n" + root + "\n", badSize},
      {"log\n-1\n" + root + "\n", badSize},
      {"log\n+1\n" + root + "\n", badSize},
      {"log\n1 \n" + root + "\n", badSize},
      {"log\n18446744073709551616\n" + root + "\n", badSize},
      {"log\n7\n" + base64Encode(std::string(31, 'x')) + "\n", badRoot},
      {"log\n7\n" + base64Encode(std::string(33, 'x')) + "\n", badRoot},
      {"log\n7\n" + root.substr(0, 43) + "\n", badRoot},
  };
  for (const auto& c : cases) {
    const auto checkpoint = parseCheckpoint(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checkpoint) << c.text << ": " << checkpoint.error();
    } else {
      EXPECT_EQ(errorOf(checkpoint), c.error) << c.text;
    }
  }
}

class TlogProofText : public ::testing::Test {
 protected:
  // The signature here decodes to just three bytes. That is enough because parseTlogProof keeps
  // the note without opening it.
  const std::string note =
      std::string(sofaCheckpoint) + "\n\xE2\x80\x94 example.com/behind-the-sofa Az3g\n";
  const std::string hash = base64Encode(digestOf(7));

  // `lines` must bring its own newlines. The one added after it is the blank line that ends the
  // path, so proofWith("index 0\n") is a proof with no hashes.
  std::string proofWith(std::string_view lines) const {
    return "c2sp.org/tlog-proof@v1\n" + std::string(lines) + "\n" + note;
  }
};

TEST_F(TlogProofText, RoundTripsWithAndWithoutExtra) {
  // The explicit length keeps the leading NUL from ending the string early. The last proof has an
  // empty `extra`, which must come back as present and empty, not as nullopt.
  const TlogProof proofs[] = {
      {std::nullopt, 0, {}, note},
      {std::string("\x00\xff opaque", 8), 73894, {digestOf(1), digestOf(2), digestOf(3)}, note},
      {std::string(), 5, {digestOf(4)}, note},
  };
  for (const auto& proof : proofs) {
    const std::string text = formatTlogProof(proof);
    const auto parsed = parseTlogProof(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->extra, proof.extra);
    EXPECT_EQ(parsed->index, proof.index);
    EXPECT_EQ(parsed->path, proof.path);
    EXPECT_EQ(parsed->checkpointNote, note);
  }
}

TEST_F(TlogProofText, FormatsTheDocumentedLayout) {
  const TlogProof proof{std::string("age"), 12, {digestOf(7)}, note};
  // "age" encodes to "YWdl" without padding, so the expected text can be written out by hand.
  EXPECT_EQ(formatTlogProof(proof), proofWith("extra YWdl\nindex 12\n" + hash + "\n"));
}

TEST_F(TlogProofText, ParsingIsStrictAndBounded) {
  // The longest path accepted; one more hash line must give the length error.
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += hash + "\n";
  struct Case {
    std::string text;
    std::string_view error;  // empty when accepted
  };
  // Since the parser goes strictly forward, a misplaced line is reported as a fault in whatever
  // was due there. An `extra` after the index is read as a hash, a second `extra` as the index,
  // and without the blank line the note's origin is read as a hash. The oversized case begins as a
  // good proof, so only the size check can refuse it.
  const Case cases[] = {
      {proofWith("index 0\n"), ""},
      {proofWith("extra AA==\nindex 3\n" + hash + "\n"), ""},
      {proofWith("index 3\n" + sixtyFour), ""},
      {proofWith("index 3\n" + sixtyFour + hash + "\n"), "za długa ścieżka w dowodzie"},
      {"index 0\n\n" + note, "brak nagłówka dowodu"},
      {"c2sp.org/tlog-proof@v2\nindex 0\n\n" + note, "brak nagłówka dowodu"},
      {"c2sp.org/tlog-proof@v1", "brak nagłówka dowodu"},
      {"", "brak nagłówka dowodu"},
      {proofWith("index 01\n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith("index -1\n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith("index \n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith("index  1\n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith("index 18446744073709551616\n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith("3\n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith(""), "nieprawidłowy indeks w dowodzie"},
      {proofWith("index 3\nextra AA==\n"), "nieprawidłowy skrót w dowodzie"},
      {proofWith("extra A\nindex 3\n"), "nieprawidłowe dane dodatkowe w dowodzie"},
      {proofWith("extra AA==\nextra AA==\nindex 3\n"), "nieprawidłowy indeks w dowodzie"},
      {proofWith("index 3\n" + base64Encode(std::string(31, 'x')) + "\n"),
       "nieprawidłowy skrót w dowodzie"},
      {proofWith("index 3\n" + hash + "=\n"), "nieprawidłowy skrót w dowodzie"},
      {proofWith("index 3\n" + hash + " \n"), "nieprawidłowy skrót w dowodzie"},
      {"c2sp.org/tlog-proof@v1\nindex 3\n" + hash + "\n",
       "brak pustego wiersza przed punktem kontrolnym w dowodzie"},
      {"c2sp.org/tlog-proof@v1\nindex 3\n" + hash + "\n" + note, "nieprawidłowy skrót w dowodzie"},
      {"c2sp.org/tlog-proof@v1\nindex 3\n" + hash + "\n\n", "brak punktu kontrolnego w dowodzie"},
      {proofWith("index 3\n") + std::string(1 << 20, 'a'), "dowód jest za duży"},
  };
  for (const auto& c : cases) {
    const auto proof = parseTlogProof(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(proof) << c.text << ": " << proof.error();
    } else {
      // Cuts the printed text, since one case is longer than a megabyte.
      EXPECT_EQ(errorOf(proof), c.error) << c.text.substr(0, 200);
    }
  }
}

TEST_F(TlogProofText, KeepsTheCheckpointNoteVerbatim) {
  const auto proof = parseTlogProof(proofWith("index 3\n"));
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->checkpointNote, note);
}

}  // namespace

namespace {

class LogNote : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests never see signers that
  // were not generated. The values are moved out only after both results are known to be good.
  void SetUp() override {
    auto signer = generateSigner("log.example/a");
    auto other = generateSigner("witness.example/b");
    ASSERT_TRUE(signer && other);
    signer_ = std::move(*signer);
    other_ = std::move(*other);
  }
  NoteSigner signer_, other_;
};

TEST_F(LogNote, TakesOnlyTheBytesTheLogSigned) {
  const std::string text = "log.example/a\n3\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";
  const std::string note = signNote(text, signer_);
  const auto opened = openLogNote(note, signer_.verifier);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, text);

  // A signed note is the text, an empty line and the signature lines; the extra 1 skips the
  // newline that makes the empty line.
  const std::string ownLine = note.substr(text.size() + 1);
  const std::string otherLine = signNote(text, other_).substr(text.size() + 1);
  std::string uncanonical = note;
  // The base64 of 68 bytes ends "X=": X's two low bits are padding, zero when canonical.
  char& last = uncanonical[uncanonical.size() - 3];
  // The note ends in X, '=' and a newline, hence the offset of three. A canonical X has a value
  // divisible by four, and the next character after each such digit is also the next digit: 'A'
  // becomes 'B', '8' becomes '9'. Only a spare bit changes, so the 68 decoded bytes would stay the
  // same for a lenient decoder.
  last = static_cast<char>(last + 1);
  // The first two cases differ in where the foreign line stands, because a check of the note's
  // start alone would miss the one after, and a check of its end alone the one before.
  const struct {
    const char* what;
    std::string note;
  } altered[] = {
      {"another key's line after", note + otherLine},
      {"another key's line before", text + "\n" + otherLine + ownLine},
      {"its own line twice", note + ownLine},
      {"padding bits set", uncanonical},
      {"no signature", text},
      {"another key only", signNote(text, other_)},
  };
  for (const auto& [what, bytes] : altered)
    EXPECT_FALSE(openLogNote(bytes, signer_.verifier)) << what;
  // Plain openNote takes the first three: the stricter check is what keeps them out.
  EXPECT_TRUE(openNote(note + otherLine, signer_.verifier));
}

}  // namespace
