// A tlog-proof file as a contestant hands it to `tq-collect check`. What
// parses is written back byte for byte. The check is then done the way the
// command does it, with the log's key: a proof that passes must pass again
// from its written form, hold a path as long as RFC 6962 makes it, and fail
// once any path hash, the leaf or the index changes.

#include "fuzz.h"
#include "log/checkpoint.h"
#include "log/note.h"
#include "log/receipt.h"
#include "merkle_model.h"

namespace {

const NoteVerifier& logVerifier() {
  static const NoteVerifier verifier = parseSignerKey(fuzzLogKey)->verifier;
  return verifier;
}

struct Checked {
  std::string leaf;
  Checkpoint checkpoint;
};

// The steps of `tq-collect check`, short of reading files.
std::optional<Checked> check(const TlogProof& proof) {
  const NoteVerifier& verifier = logVerifier();
  const auto text = openNote(proof.checkpointNote, verifier);
  if (!text) return std::nullopt;
  const auto checkpoint = parseCheckpoint(*text);
  if (!checkpoint || checkpoint->origin != verifier.name || !proof.extra) return std::nullopt;
  const auto registration = parseReceiptText(*proof.extra, verifier.name);
  if (!registration || registration->index != proof.index) return std::nullopt;
  if (!verifyInclusion(leafHash(*proof.extra), proof.index, checkpoint->size, proof.path,
                       checkpoint->root))
    return std::nullopt;
  return Checked{*proof.extra, *checkpoint};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  const auto proof = parseTlogProof(text);
  if (!proof) return 0;
  FUZZ_CHECK(proof->path.size() <= 64);
  FUZZ_CHECK(!proof->checkpointNote.empty());
  const std::string formatted = formatTlogProof(*proof);
  FUZZ_CHECK(formatted == text);

  const auto checked = check(*proof);
  if (!checked) return 0;
  const auto reread = parseTlogProof(formatted);
  FUZZ_CHECK(reread && check(*reread));
  const std::uint64_t treeSize = checked->checkpoint.size;
  FUZZ_CHECK(proof->index < treeSize);
  FUZZ_CHECK(proof->path.size() == model::pathLength(proof->index, treeSize));

  const MerkleHash leaf = leafHash(checked->leaf);
  const MerkleHash& root = checked->checkpoint.root;
  for (std::size_t i = 0; i < proof->path.size(); ++i) {
    std::vector<MerkleHash> altered = proof->path;
    altered[i][data[i % size] % 32] ^= 0x01;
    FUZZ_CHECK(!verifyInclusion(leaf, proof->index, treeSize, altered, root));
  }
  FUZZ_CHECK(
      !verifyInclusion(leafHash(checked->leaf + "\n"), proof->index, treeSize, proof->path, root));
  for (std::uint64_t other : {proof->index - 1, proof->index + 1})
    if (other < treeSize) FUZZ_CHECK(!verifyInclusion(leaf, other, treeSize, proof->path, root));
  return 0;
}
