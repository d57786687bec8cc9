#include "log/witness_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log/base64.h"

namespace {

constexpr std::string_view text =
    "tq.example/log\n7\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";
constexpr std::string_view otherText =
    "tq.example/log\n7\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";

// A log, two listed witnesses and one nobody listed, with their lines on
// the checkpoint `text`.
class WitnessLinesTest : public ::testing::Test {
 protected:
  const NoteSigner log = *generateSigner("tq.example/log");
  const Cosigner a = *generateCosigner("swiadek.example/a");
  const Cosigner b = *generateCosigner("swiadek.example/b");
  const Cosigner stranger = *generateCosigner("obcy.example/c");
  const std::string note = signNote(text, log);
  const CheckpointSigners signers{log.verifier, {a.verifier, b.verifier}, 2};

  std::string lineOf(const Cosigner& witness, std::uint64_t time,
                     std::string_view over = text) const {
    return cosign(over, time, witness);
  }
  // The line with one byte of its signature changed.
  std::string spoiled(const std::string& line) const {
    const auto space = line.rfind(' ');
    auto payload = *base64Decode(line.substr(space + 1, line.size() - space - 2));
    payload.back() ^= 1;
    return line.substr(0, space + 1) + base64Encode(payload) + "\n";
  }
  std::string strangers(int count) const {
    std::string lines;
    for (int i = 0; i < count; ++i)
      lines += lineOf(*generateCosigner("obcy.example/" + std::to_string(i)), 10);
    return lines;
  }
};

TEST_F(WitnessLinesTest, KeepsEachListedWitnessEarliestValidLineOnly) {
  const std::string a50 = lineOf(a, 50), a100 = lineOf(a, 100), b70 = lineOf(b, 70);
  const std::string otherNote = signNote(otherText, log);
  const CheckpointSigners noWitnesses{log.verifier, {}, 0};
  const struct {
    const char* what;
    std::optional<std::string> kept;
    std::string incoming;
    std::string expected;
    std::size_t dropped;
    const CheckpointSigners* by = nullptr;
  } cases[] = {
      {"a first note of listed lines", std::nullopt, note + a100 + b70, note + a100 + b70, 0},
      {"bad bytes of a listed witness", std::nullopt, note + spoiled(a100) + b70, note + b70, 1},
      {"98 lines under names not listed", std::nullopt, note + strangers(98) + a100, note + a100,
       98},
      {"a witness not listed", std::nullopt, note + lineOf(stranger, 5) + b70, note + b70, 1},
      {"a line over another checkpoint", std::nullopt, note + lineOf(a, 5, otherText) + b70,
       note + b70, 1},
      {"two lines of one witness: the earliest, at the first one's place", std::nullopt,
       note + a100 + b70 + a50, note + a50 + b70, 1},
      {"an earlier line replaces a kept later one", note + a100 + b70, note + a50, note + a50 + b70,
       1},
      {"a later line never replaces a kept earlier one", note + a50 + b70, note + a100 + b70,
       note + a50 + b70, 1},
      {"the same note again", note + a100 + b70, note + a100 + b70, note + a100 + b70, 0},
      {"a witness's line joins, in the incoming note's order", note + a100, note + b70 + a100,
       note + b70 + a100, 0},
      {"a kept witness's line stays after the incoming ones", note + a100, note + b70,
       note + b70 + a100, 0},
      {"a kept bad line gives way", note + spoiled(a100) + b70, note + a100, note + a100 + b70, 1},
      {"a kept note of another text stays", otherNote + lineOf(a, 5, otherText), note + b70,
       otherNote + lineOf(a, 5, otherText), 2},
      {"a kept note from before the rule that is no note", std::string("seven\n"), note + b70,
       note + b70, 0},
      {"no witness listed: the log's signature only", std::nullopt, note + a100 + b70, note, 2,
       &noWitnesses},
      {"the log's line twice", std::nullopt, note + note.substr(text.size() + 1) + b70, note + b70,
       1},
  };
  for (const auto& c : cases) {
    const auto kept = keepWitnessLines(c.kept, c.incoming, c.by ? *c.by : signers);
    ASSERT_TRUE(kept) << c.what << ": " << kept.error();
    EXPECT_EQ(kept->note, c.expected) << c.what;
    EXPECT_EQ(kept->dropped, c.dropped) << c.what;
  }
}

TEST_F(WitnessLinesTest, RefusesANoteWithoutTheLogsValidSignature) {
  const NoteSigner other = *generateSigner("tq.example/log");
  const std::string b70 = lineOf(b, 70);
  for (const std::string& incoming :
       {signNote(text, other) + b70, spoiled(note) + b70, std::string(text) + "\n" + b70})
    EXPECT_FALSE(keepWitnessLines(std::nullopt, incoming, signers)) << incoming;
}

// Counting follows the same rule: a bad line of a listed witness is passed
// over, and its valid line still counts, at its earliest time.
TEST_F(WitnessLinesTest, CountsOnlyValidLinesAtTheirEarliest) {
  const std::string a50 = lineOf(a, 50), a100 = lineOf(a, 100), b70 = lineOf(b, 70);
  const struct {
    const char* what;
    std::string note;
    std::optional<std::uint64_t> aTime;
    bool quorum;
  } cases[] = {
      {"a bad line, then a valid one", note + spoiled(a100) + a100 + b70, 100, true},
      {"a valid line, then a bad one", note + a100 + spoiled(a50) + b70, 100, true},
      {"the earliest of two", note + a100 + a50 + b70, 50, true},
      {"only a bad line", note + spoiled(a100) + b70, std::nullopt, false},
      {"a line over another checkpoint", note + lineOf(a, 5, otherText) + b70, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto opened = openCosignatures(c.note, a.verifier);
    EXPECT_EQ(opened.has_value(), c.aTime.has_value()) << c.what;
    if (opened && c.aTime) {
      EXPECT_EQ(opened->timestamp, *c.aTime) << c.what;
    }
    EXPECT_EQ(openCosignedCheckpoint(c.note, signers).has_value(), c.quorum) << c.what;
  }
}

}  // namespace
