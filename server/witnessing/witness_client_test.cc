/*
 * Checks how raw HTTP replies become cosignatures, sizes or failures, and which endpoint texts are
 * accepted, without using the network. The reply tests call interpretWitnessReply through a
 * fixture that signs one checkpoint note with newly generated keys; the endpoint tests go through
 * parseWitnessEndpoint. The larger tables give each case a label or URL that is printed when an
 * expectation fails.
 */
#include "witnessing/witness_client.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view checkpointText =
    "example.com/log\n7\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";

// Members are initialised in declaration order, so `log` must stay ahead of `note`, which is
// signed with it. interpret() passes the verifier of `witness`, so lines by `other` are well
// formed but under the wrong key.
class InterpretReply : public ::testing::Test {
 protected:
  Cosigner witness = *generateCosigner("witness.example/w1");
  Cosigner other = *generateCosigner("witness.example/w2");
  NoteSigner log = *generateSigner("example.com/log");
  std::string note = signNote(checkpointText, log);

  std::expected<WitnessAnswer, WitnessFailure> interpret(long status, std::string_view type,
                                                         std::string_view body) {
    return interpretWitnessReply(status, type, body, note, witness.verifier);
  }
};

// Of a reply the first line that is the witness's own valid cosignature of
// the checkpoint sent is taken, and every other line is dropped and counted.
TEST_F(InterpretReply, OneLineIsTakenAndTheRestCounted) {
  const std::string mine = cosign(checkpointText, 1700000000, witness);
  const std::string earlier = cosign(checkpointText, 1600000000, witness);
  std::string bad = cosign(checkpointText, 1500000000, witness);
  // The tenth character from the end lies before the closing newline and any base64 padding, so
  // the line keeps its form and only verification fails. Choosing between 'A' and 'B' guarantees a
  // change.
  bad[bad.size() - 10] = bad[bad.size() - 10] == 'A' ? 'B' : 'A';  // its signature altered
  const std::string othersLine = cosign(checkpointText, 1, other);
  const std::string otherCheckpoint =
      cosign("example.com/log\n8\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n", 1, witness);
  std::string many;
  for (int i = 0; i < 300; ++i) many += earlier;  // beyond a note's 100 lines
  // In the last case the altered line, the other witness's line and an empty line come before
  // `mine`, and two more lines follow it, which makes 5. A final line without a newline counts
  // too.
  const struct {
    const char* what;
    std::string body;
    std::size_t dropped;
  } cases[] = {
      {"its line alone", mine, 0},
      {"another witness's line first", othersLine + mine, 1},
      {"a line of its own that does not verify, then its line", bad + mine, 1},
      {"a line of another checkpoint, then its line", otherCheckpoint + mine, 1},
      {"no signature line, then its line", "ok\n" + mine, 1},
      {"its line, then many more of its own, earlier", mine + many, 300},
      {"its line, then a line cut short", mine + "\xE2\x80\x94 w", 1},
      {"everything at once", bad + othersLine + "\n" + mine + earlier + othersLine, 5},
  };
  for (const auto& c : cases) {
    const auto answer = interpret(200, "text/plain", c.body);
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error().description;
    const auto* cosigned = std::get_if<WitnessCosigned>(&*answer);
    ASSERT_NE(cosigned, nullptr) << c.what;
    // `earlier` is by the same key over the same text, so the exact line and its time are compared
    // to show that the first valid one was taken.
    EXPECT_EQ(cosigned->cosignature.line, mine) << c.what;
    EXPECT_EQ(cosigned->cosignature.timestamp, 1700000000u) << c.what;
    EXPECT_EQ(cosigned->dropped, c.dropped) << c.what;
  }
  // No line of its own that verifies: no cosignature, and every line counted.
  const auto none = interpret(200, "text/plain", bad + othersLine + otherCheckpoint);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().dropped, 3u);
}

TEST_F(InterpretReply, SizeFromAConflict) {
  // The second type carries a parameter, which has to be cut off before the types are compared.
  for (const std::string_view type : {"text/x.tlog.size", "text/x.tlog.size; charset=utf-8"}) {
    const auto answer = interpret(409, type, "12345\n");
    ASSERT_TRUE(answer.has_value()) << type;
    ASSERT_TRUE(std::holds_alternative<WitnessAtSize>(*answer));
    EXPECT_EQ(std::get<WitnessAtSize>(*answer).size, 12345u);
  }
}

TEST_F(InterpretReply, FailuresCarryTheStatusAndTheirKind) {
  const std::string otherCheckpoint =
      "example.com/log\n8\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";
  using enum WitnessFailureKind;
  // The status is looked at first: a 409 without the size type is httpClient although its body
  // "12\n" is a valid size, while with that type a malformed body is badReply. A 200 with no
  // usable line is badReply, but a 202 is httpOther.
  const struct {
    const char* what;
    long status;
    std::string_view type;
    std::string body;
    WitnessFailureKind kind;
  } cases[] = {
      {"only another witness's line", 200, "text/plain", cosign(checkpointText, 1, other),
       badReply},
      {"cosignature of another checkpoint", 200, "text/plain", cosign(otherCheckpoint, 1, witness),
       badReply},
      {"empty 200", 200, "text/plain", "", badReply},
      {"garbage 200", 200, "text/plain", "ok\n", badReply},
      {"conflict without its type", 409, "text/plain", "12\n", httpClient},
      {"size without newline", 409, "text/x.tlog.size", "12", badReply},
      {"size with leading zero", 409, "text/x.tlog.size", "012\n", badReply},
      {"size not a number", 409, "text/x.tlog.size", "twelve\n", badReply},
      {"unknown log", 404, "text/plain", "nieznany dziennik\n", httpClient},
      {"forbidden", 403, "text/plain", "", httpClient},
      {"bad proof", 422, "text/plain", "", httpClient},
      {"server error", 500, "text/html", "<html>", httpServer},
      {"another server error", 503, "text/plain", "awaria 2\n", httpServer},
      {"a redirect", 302, "text/plain", "", httpOther},
      {"an accepted without a body", 202, "text/plain", "", httpOther},
  };
  for (const auto& c : cases) {
    const auto answer = interpret(c.status, c.type, c.body);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().status, c.status) << c.what;
    // Holds for empty bodies too, because the description does not consist of the body alone.
    EXPECT_FALSE(answer.error().description.empty()) << c.what;
    // Names are compared instead of enum values so that a failed expectation prints readable
    // words.
    EXPECT_EQ(witnessFailureKindName(answer.error().kind), witnessFailureKindName(c.kind))
        << c.what;
  }
}

TEST(WitnessEndpoint, ParsesKeyAtURL) {
  const Cosigner witness = *generateCosigner("witness.example/w1");
  const std::string key = formatCosignatureVerifierKey(witness.verifier);
  // The port and path have to come through unchanged.
  const auto endpoint = parseWitnessEndpoint(key + "@http://127.0.0.1:7380/w1");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  EXPECT_EQ(endpoint->url, "http://127.0.0.1:7380/w1");
  EXPECT_EQ(endpoint->verifier.publicKey, witness.verifier.publicKey);

  const NoteSigner log = *generateSigner("example.com/log");
  // The first text has no '@'; the next two fail the scheme test, one with ftp and one with an
  // empty URL.
  for (const std::string& bad :
       {key, key + "@ftp://x/", key + "@", formatVerifierKey(log.verifier) + "@http://x/"})
    EXPECT_FALSE(parseWitnessEndpoint(bad).has_value()) << bad;
}

// Plain HTTP only where it cannot cross a network.
TEST(WitnessEndpoint, PlainHttpOnlyOnLoopback) {
  const Cosigner witness = *generateCosigner("witness.example/w1");
  const std::string key = formatCosignatureVerifierKey(witness.verifier) + "@";
  // The refused cases include names that merely begin with a loopback name, a loopback address
  // placed as user info before the real host, and a first octet of 128, one past the loopback
  // block. The upper-case scheme is refused because the prefix test is case-sensitive.
  const struct {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://witness.example/w1", true},
      {"https://192.0.2.7:8443/", true},
      {"http://127.0.0.1:7380/w1", true},
      {"http://127.10.0.2/", true},
      {"http://localhost:8080/", true},
      {"http://[::1]:8080/", true},
      {"http://witness.example/w1", false},
      {"http://192.0.2.7/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.witness.example/", false},
      {"http://localhost.witness.example/", false},
      {"http://127.0.0.1@witness.example/", false},
      {"HTTP://witness.example/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseWitnessEndpoint(key + c.url).has_value(), c.accepted) << c.url;
}

}  // namespace
