/*
 * Checks quorumCosigned on notes built from a log signature and up to three witness lines. Each
 * case names the lines, the quorum and the result wanted: a size and time, or nothing when the
 * note must be refused. The keys are generated on each run, so the expected values rest on the
 * chosen times, not on stored signatures.
 */
#include "serve/serve_witnesses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view checkpointText =
    "log.example/2026\n42\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";

struct Keys {
  NoteSigner log = *generateSigner("log.example/2026");
  // Has the same name as `log` but a key of its own, so a note it signs differs in the signature
  // and not in the origin.
  NoteSigner otherLog = *generateSigner("log.example/2026");
  std::vector<Cosigner> witnesses = {*generateCosigner("w1.example"),
                                     *generateCosigner("w2.example"),
                                     *generateCosigner("w3.example")};

  CheckpointSigners signers(std::size_t quorum) const {
    std::vector<CosignatureVerifier> verifiers;
    for (const Cosigner& witness : witnesses) verifiers.push_back(witness.verifier);
    return {log.verifier, verifiers, quorum};
  }
};

TEST(QuorumCosigned, TheQuorumthEarliestWitnessTime) {
  const Keys keys;
  const std::string logSigned = signNote(checkpointText, keys.log);
  // Witness number -> its cosignature time; -1: a line that does not verify.
  const struct {
    const char* what;
    std::vector<std::pair<std::size_t, long long>> lines;
    std::size_t quorum;
    bool otherLogKey = false;
    std::optional<QuorumCosigned> want;
  } cases[] = {
      {"all three, quorum 2", {{0, 300}, {1, 100}, {2, 200}}, 2, false, QuorumCosigned{42, 200}},
      {"all three, quorum 1", {{0, 300}, {1, 100}, {2, 200}}, 1, false, QuorumCosigned{42, 100}},
      {"all three, quorum 3", {{0, 300}, {1, 100}, {2, 200}}, 3, false, QuorumCosigned{42, 300}},
      {"two of quorum 2", {{2, 500}, {0, 400}}, 2, false, QuorumCosigned{42, 500}},
      {"one of quorum 2", {{1, 100}}, 2, false, std::nullopt},
      {"none: the log's own checkpoint", {}, 1, false, std::nullopt},
      {"a line that does not verify is no cosignature",
       {{0, 100}, {1, -1}, {2, 900}},
       2,
       false,
       QuorumCosigned{42, 900}},
      {"too few that verify", {{0, 100}, {1, -1}}, 2, false, std::nullopt},
      {"not the log's signature", {{0, 100}, {1, 200}}, 1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string note =
        c.otherLogKey ? signNote(checkpointText, keys.otherLog) : std::string(logSigned);
    for (const auto& [witness, time] : c.lines) {
      // The 7 would show if a broken line were counted: times 100, 7 and 900 with quorum 2 would
      // then give 100 instead of the expected 900.
      std::string line = cosign(checkpointText, time < 0 ? 7 : time, keys.witnesses[witness]);
      // Puts a different base64 letter near the end, so the line keeps its form and length and it
      // is the cosignature that no longer verifies.
      if (time < 0) line[line.size() - 10] = line[line.size() - 10] == 'A' ? 'B' : 'A';
      note += line;
    }
    EXPECT_EQ(quorumCosigned(note, keys.signers(c.quorum)), c.want) << c.what;
  }
}

}  // namespace
