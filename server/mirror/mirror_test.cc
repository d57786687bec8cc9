#include "mirror/mirror.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::string_view checkpointText =
    "zgloszenia.example/34\n700\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";

struct Keys {
  NoteSigner log = *generateSigner("zgloszenia.example/34");
  NoteSigner stranger = *generateSigner("zgloszenia.example/34");
  Cosigner a = *generateCosigner("witness.example/a");
  Cosigner b = *generateCosigner("witness.example/b");
};

// Which witnesses a mirror asks for, and what it then accepts.
TEST(MirroredCheckpoint, NeedsTheLogsSignatureAndTheQuorumOfCosignatures) {
  const Keys keys;
  const std::string logSigned = signNote(checkpointText, keys.log);
  const std::string byA = cosign(checkpointText, 1795219000, keys.a);
  const std::string byB = cosign(checkpointText, 1795219001, keys.b);
  std::string forgedB = byB;
  // Another base64 digit inside the signature: a flipped bit could make a
  // character that is no base64 at all, and the note merely malformed.
  char& digit = forgedB[forgedB.size() - 6];
  digit = digit == 'A' ? 'B' : 'A';
  const std::vector both{keys.a.verifier, keys.b.verifier};
  const struct {
    const char* what;
    std::string note;
    std::vector<CosignatureVerifier> witnesses;
    std::size_t quorum;
    bool accepted;
  } cases[] = {
      {"no witnesses asked", logSigned, {}, 0, true},
      {"both cosigned, both needed", logSigned + byA + byB, both, 2, true},
      {"one cosigned, both needed", logSigned + byA, both, 2, false},
      {"one cosigned, one needed", logSigned + byB, both, 1, true},
      {"none cosigned, one needed", logSigned, both, 1, false},
      {"a forged cosignature does not count", logSigned + byA + forgedB, both, 2, false},
      {"a forged one beside a good one, one needed", logSigned + forgedB + byA, both, 1, true},
      {"cosigned, but not by the log's key", signNote(checkpointText, keys.stranger) + byA + byB,
       both, 2, false},
  };
  for (const auto& c : cases) {
    const auto opened =
        openCosignedCheckpoint(c.note, CheckpointSigners{keys.log.verifier, c.witnesses, c.quorum});
    EXPECT_EQ(opened.has_value(), c.accepted) << c.what << (opened ? "" : ": " + opened.error());
    if (opened) {
      EXPECT_EQ(*opened, checkpointText) << c.what;
    }
  }
}

}  // namespace
