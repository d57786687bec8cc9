/*
 * Plays a log and puts its submissions to the witness code, with no network or storage. Log builds
 * trees, roots, proofs and signed notes on demand, and decide() passes a body through
 * authenticateSubmission() and then judgeSubmission(), reducing the outcome to a status and an
 * optional size. Tables cover malformed bodies and the protocol's answers; the tests after them
 * cover forks, several keys, the returned tree and an empty tree with a wrong root.
 */
#include "log/add_checkpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "log/base64.h"

namespace {

constexpr std::string_view origin = "example.com/log";

// A log of numbered leaves whose checkpoints and consistency proofs the tests send.
class Log : public StoredNodes {
 public:
  // Each Log makes a signer of its own, so two with the same name still sign with different keys.
  // Another leaf prefix gives other roots at the same sizes.
  explicit Log(std::string_view name = origin, std::string_view leafPrefix = "leaf ")
      : signer_(*generateSigner(name)), leafPrefix_(leafPrefix) {}

  // Only ever appends, so asking for a smaller size changes nothing and earlier roots stay
  // available.
  void growTo(std::uint64_t size) {
    while (frontier_.size() < size) {
      for (const StoredNode& node :
           frontier_.append(leafHash(leafPrefix_ + std::to_string(frontier_.size()))))
        nodes_[{node.level, node.index}] = node.hash;
      // Keyed by the size after the append: the first leaf, "leaf 0", gives the root of size 1.
      roots_[frontier_.size()] = frontier_.root();
    }
  }
  MerkleHash root(std::uint64_t size) {
    growTo(size);
    // roots_ starts at size 1, so the empty tree is answered apart.
    return size == 0 ? emptyTreeRoot() : roots_.at(size);
  }
  std::string note(std::uint64_t size) {
    growTo(size);
    return signNote(formatCheckpoint({signer_.verifier.name, size, root(size)}), signer_);
  }
  std::vector<MerkleHash> proof(std::uint64_t from, std::uint64_t to) {
    growTo(to);
    // Size 0 has an empty proof, the only one the parser takes with "old 0". Otherwise the hashes
    // come from this log's own node().
    return from == 0 ? std::vector<MerkleHash>{} : *consistencyProof(*this, from, to);
  }
  std::string body(std::uint64_t from, std::uint64_t to) {
    return formatAddCheckpointBody({from, proof(from, to), note(to)});
  }
  const NoteSigner& signer() const { return signer_; }

  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    // at() throws for a node that was never stored, which fails the test instead of giving a wrong
    // hash.
    return nodes_.at({level, index});
  }

 private:
  NoteSigner signer_;
  std::string leafPrefix_;
  TreeFrontier frontier_;
  std::map<std::pair<int, std::uint64_t>, MerkleHash> nodes_;
  std::map<std::uint64_t, MerkleHash> roots_;
};

// The keys are filed under the constant origin, whatever the log's own name is.
TrustedLogs trusting(const Log& log) { return {{std::string(origin), {log.signer().verifier}}}; }

struct Outcome {
  unsigned status;
  std::optional<std::uint64_t> witnessSize;
};

// The whole decision: 200 for a tree to store.
Outcome decide(std::string_view body, const TrustedLogs& logs,
               const std::optional<WitnessedTree>& stored) {
  // The first refusal is the answer, so the stored tree matters only once the signature has been
  // accepted.
  const auto submission = authenticateSubmission(body, logs);
  if (!submission) return {submission.error().status, submission.error().witnessSize};
  const auto judged = judgeSubmission(*submission, stored);
  if (!judged) return {judged.error().status, judged.error().witnessSize};
  return {200, std::nullopt};
}

TEST(AddCheckpointBody, RoundTrips) {
  Log log;
  const AddCheckpointRequest request{5, log.proof(5, 12), log.note(12)};
  const std::string body = formatAddCheckpointBody(request);
  EXPECT_TRUE(body.starts_with("old 5\n"));
  const auto parsed = parseAddCheckpointBody(body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->oldSize, 5u);
  EXPECT_EQ(parsed->proof, request.proof);
  EXPECT_EQ(parsed->checkpointNote, request.checkpointNote);
}

TEST(AddCheckpointBody, RefusesMalformedBodies) {
  Log log;
  const std::string note = log.note(3);
  const std::string hash = base64Encode(log.root(3)) + "\n";
  // Ends up with 64 well-formed hashes, one above the limit, so that it is their number that gets
  // the body refused.
  std::string tooLong = "old 1\n";
  for (int i = 0; i < 64; ++i) tooLong += hash;
  // 18446744073709551616 is 2^64, one more than a 64-bit size can hold.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no old line", "\n" + note},
      {"leading zero", "old 01\n\n" + note},
      {"negative", "old -1\n\n" + note},
      {"above 64 bits", "old 18446744073709551616\n\n" + note},
      {"two spaces", "old  1\n\n" + note},
      {"no blank line", "old 1\n" + hash},
      {"short hash", "old 1\n" + base64Encode(std::string(31, 'a')) + "\n\n" + note},
      {"not base64", "old 1\n!!!!\n\n" + note},
      {"64 proof lines", tooLong + "\n" + note},
      {"proof from size 0", "old 0\n" + hash + "\n" + note},
      {"CRLF", "old 1\r\n\r\n" + note},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseAddCheckpointBody(c.body).has_value()) << c.what;
}

TEST(Witness, AnswersEveryCaseOfTheProtocol) {
  Log log;
  Log fork(origin, "other leaf ");
  Log stranger("example.com/other");
  const TrustedLogs logs = trusting(log);
  const WitnessedTree at5{5, log.root(5)};
  std::string wrongProof = log.body(5, 9);
  // The body starts with "old 5\n", so the character after the first line break opens the first
  // hash. The line still decodes, so the request gets as far as the consistency check and ends in
  // 422 rather than 400. The leaves are fixed, which makes it the same letter in every run.
  wrongProof[wrongProof.find('\n') + 1] ^= 0x01;  // a base64 letter of the first hash
  // Signed by the same name with another key: a line the witness cannot check.
  const std::string impostor = fork.body(0, 9);

  // The "not a checkpoint" row puts the signature line of a real note under the text "hello", so
  // the note parses and its text does not. A size is expected only where the old size differs from
  // the stored one: 5 against at5, and 0 when nothing is stored.
  const struct {
    const char* what;
    std::string body;
    std::optional<WitnessedTree> stored;
    unsigned status;
    std::optional<std::uint64_t> witnessSize;
  } cases[] = {
      {"first checkpoint", log.body(0, 5), std::nullopt, 200, {}},
      {"consistent growth", log.body(5, 9), at5, 200, {}},
      {"same checkpoint again", log.body(5, 5), at5, 200, {}},
      {"malformed body", "old x\n\n" + log.note(5), at5, 400, {}},
      {"not a checkpoint",
       "old 0\n\nhello\n\n" + log.note(5).substr(log.note(5).rfind("\xE2\x80\x94")),
       at5,
       400,
       {}},
      {"unknown origin", stranger.body(0, 3), std::nullopt, 404, {}},
      {"no trusted signature", impostor, std::nullopt, 403, {}},
      {"old size above the checkpoint's",
       formatAddCheckpointBody({9, {}, log.note(5)}),
       at5,
       400,
       {}},
      {"old size behind the witness", log.body(3, 9), at5, 409, 5},
      {"old size ahead of the witness", log.body(7, 9), at5, 409, 5},
      {"witness never saw the log", log.body(5, 9), std::nullopt, 409, 0},
      {"consistency proof fails", wrongProof, at5, 422, {}},
      {"proof for another old size",
       formatAddCheckpointBody({5, log.proof(4, 9), log.note(9)}),
       at5,
       422,
       {}},
      {"proof where none is due",
       formatAddCheckpointBody({5, log.proof(4, 5), log.note(5)}),
       at5,
       422,
       {}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = decide(c.body, logs, c.stored);
    EXPECT_EQ(outcome.status, c.status) << c.what;
    EXPECT_EQ(outcome.witnessSize, c.witnessSize) << c.what;
  }
}

TEST(Witness, RefusesAForkSignedByTheTrustedKey) {
  // Two histories under one key: the witness that saw one refuses the other.
  Log log;
  const TrustedLogs logs = trusting(log);
  Log fork(origin, "other leaf ");
  // The fork signs with the log's own key, as a compromised log would.
  const NoteSigner& key = log.signer();
  fork.growTo(9);
  const std::string forkNote5 =
      signNote(formatCheckpoint({std::string(origin), 5, fork.root(5)}), key);
  const std::string forkNote9 =
      signNote(formatCheckpoint({std::string(origin), 9, fork.root(9)}), key);
  const WitnessedTree at5{5, log.root(5)};
  // Size 5 is what the witness holds, but with another root, so no proof could help: 409.
  EXPECT_EQ(decide(formatAddCheckpointBody({5, {}, forkNote5}), logs, at5).status, 409u);
  // The proof is sound within the fork, but it starts from the fork's root at 5 and not from the
  // stored one.
  EXPECT_EQ(decide(formatAddCheckpointBody({5, fork.proof(5, 9), forkNote9}), logs, at5).status,
            422u);
  // decide() stores nothing, so the honest log still grows from the same state after both
  // refusals.
  EXPECT_EQ(decide(log.body(5, 9), logs, at5).status, 200u);
}

TEST(Witness, AcceptsAnyOfSeveralKeysForAnOrigin) {
  Log oldKey;
  Log newKey;
  TrustedLogs logs = trusting(oldKey);
  // The note below is signed by the second key alone, so stopping at the first verifier that fails
  // would refuse it.
  logs[std::string(origin)].push_back(newKey.signer().verifier);
  EXPECT_EQ(decide(newKey.body(0, 4), logs, std::nullopt).status, 200u);
}

TEST(Witness, StoresTheCheckpointItAccepts) {
  Log log;
  const auto submission = authenticateSubmission(log.body(5, 9), trusting(log));
  ASSERT_TRUE(submission.has_value()) << submission.error().reason;
  const auto judged = judgeSubmission(*submission, WitnessedTree{5, log.root(5)});
  ASSERT_TRUE(judged.has_value()) << judged.error().reason;
  EXPECT_EQ(*judged, (WitnessedTree{9, log.root(9)}));
  // The text without its signature lines, equal to what the log formatted before signing.
  EXPECT_EQ(submission->checkpointText, formatCheckpoint({std::string(origin), 9, log.root(9)}));
}

TEST(Witness, RefusesAnEmptyTreeWithAnotherRoot) {
  Log log;
  // Size 0 with the root of a one-leaf tree. The trusted key signs it, so it passes authentication
  // and is refused for its root alone.
  const std::string note =
      signNote(formatCheckpoint({std::string(origin), 0, log.root(1)}), log.signer());
  EXPECT_EQ(decide(formatAddCheckpointBody({0, {}, note}), trusting(log), std::nullopt).status,
            422u);
}

}  // namespace
