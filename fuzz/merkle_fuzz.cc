// The Merkle tree two ways. A small tree of distinct leaves, built by the
// frontier the log appends with: roots and proofs read from its stored
// nodes must equal RFC 6962's definitions and verify, altered ones must not.
// Then the verifiers on their own, with any sizes up to 2^64 - 1 and proof
// hashes from the input: they must end, accept the proof that RFC 6962's
// recursion makes of those hashes, and reject it one hash longer or shorter.

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <utility>

#include "fuzz.h"
#include "merkle_model.h"

namespace {

// Keeps the nodes that checkTree collects from the frontier and serves them to the proof builders,
// failing on demand.
class MemoryNodes final : public StoredNodes {
 public:
  // Keyed by level and index: a node covers the 2^level leaves that start at index << level.
  std::map<std::pair<int, std::uint64_t>, MerkleHash> nodes;
  // Reads left before one fails, as a broken database would; negative: none fails.
  long readsBeforeFailure = -1;

  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    // The counter stays at 0 once it gets there, so later reads fail too until the caller resets
    // it.
    if (readsBeforeFailure == 0) return std::unexpected("read failed");
    if (readsBeforeFailure > 0) --readsBeforeFailure;
    const auto found = nodes.find({level, index});
    // A missing node is an error, so a builder that asks for an incomplete subtree is noticed
    // instead of hashing zeros.
    if (found == nodes.end()) return std::unexpected("no such node");
    return found->second;
  }
};

// With 32-byte hashes the 256 values of `bit` each pick a different bit: 10 flips bit 2 of byte 1.
// The result therefore always differs from the argument.
MerkleHash flipped(MerkleHash hash, std::uint8_t bit) {
  hash[bit / 8 % hash.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return hash;
}

// Leaves are hashed behind a 0 byte and inner nodes behind a 1 byte, so that one cannot pass for
// the other. The prefix is built with a count because a "\0" literal would convert to an empty
// string.
void checkHashes(const std::string& data, const MerkleHash& a, const MerkleHash& b) {
  FUZZ_CHECK(leafHash(data) == sha256(std::string(1, '\0') + data));
  std::string joined(1, '\x01');
  joined.append(a.begin(), a.end());
  joined.append(b.begin(), b.end());
  FUZZ_CHECK(nodeHash(a, b) == sha256(joined));
  FUZZ_CHECK(emptyTreeRoot() == sha256(""));
}

void checkTree(FuzzedDataProvider& input) {
  // At least one leaf, as front() and back() are taken below.
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(1, 160);
  const std::string salt = input.ConsumeBytesAsString(input.ConsumeIntegralInRange(0, 8));
  std::vector<MerkleHash> leaves;
  MemoryNodes stored;
  TreeFrontier frontier;
  for (std::size_t i = 0; i < count; ++i) {
    // If two leaves were equal, a proof could rightly hold at a second index and the checks on
    // other indices would fail.
    const std::string data = salt + std::to_string(i);  // distinct leaves
    leaves.push_back(leafHash(data));
    const std::vector<StoredNode> completed = frontier.append(leaves.back());
    FUZZ_CHECK(!completed.empty() && completed.front() == (StoredNode{0, i, leaves.back()}));
    // Appending leaf i = 3 completes node 3 of level 0, node 1 of level 1 and node 0 of level 2,
    // which is i >> c each time.
    for (std::size_t c = 1; c < completed.size(); ++c)
      FUZZ_CHECK(completed[c].level == static_cast<int>(c) && completed[c].index == i >> c);
    // The highest node is made from the lower ones, so checking it checks them.
    const StoredNode& top = completed.back();
    // For i = 5 the top node is index 2 of level 1, so it starts at leaf 2 << 1 = 4 and covers
    // leaves 4 and 5.
    const std::size_t first = top.index << top.level;
    FUZZ_CHECK(top.hash == model::root(std::span(leaves).subspan(first, 1u << top.level)));
    for (const StoredNode& node : completed) stored.nodes[{node.level, node.index}] = node.hash;
    FUZZ_CHECK(frontier.size() == i + 1);
  }
  FUZZ_CHECK(frontier.root() == model::root(leaves));
  checkHashes(salt, leaves.front(), leaves.back());

  // A few questions per tree keep the runs fast.
  for (int question = 0; question < 8 && input.remaining_bytes() > 0; ++question) {
    // Sizes below `count` ask about earlier states of the tree, which the nodes stored for the
    // larger one must still answer. Size 0 is the empty tree.
    const std::uint64_t size = input.ConsumeIntegralInRange<std::uint64_t>(0, count);
    // May reach or pass `size`, to see the proof refused; leaves[index] is read only after a proof
    // proves the index in range.
    const std::uint64_t index = input.ConsumeIntegralInRange<std::uint64_t>(0, count);
    const std::uint8_t bit = input.ConsumeIntegral<std::uint8_t>();
    const std::span<const MerkleHash> tree = std::span(leaves).first(size);
    const MerkleHash root = model::root(tree);

    // The qualifier is needed: the variable being declared already hides the function of the same
    // name.
    const auto treeRoot = ::treeRoot(stored, size);
    FUZZ_CHECK(treeRoot && *treeRoot == root);
    const auto loaded = TreeFrontier::load(stored, size);
    FUZZ_CHECK(loaded && loaded->size() == size && loaded->root() == root);

    const auto proof = inclusionProof(stored, index, size);
    FUZZ_CHECK(proof.has_value() == (index < size));
    if (proof) {
      const MerkleHash& leaf = leaves[index];
      FUZZ_CHECK(*proof == model::path(index, tree));
      FUZZ_CHECK(verifyInclusion(leaf, index, size, *proof, root));
      FUZZ_CHECK(!verifyInclusion(flipped(leaf, bit), index, size, *proof, root));
      FUZZ_CHECK(!verifyInclusion(leaf, index, size, *proof, flipped(root, bit)));
      // The same proof places the leaf nowhere else: neighbours, the far edges, halfway round.
      for (const std::uint64_t other :
           {index - 1, index + 1, index ^ 1, std::uint64_t{0}, size - 1, (index + size / 2) % size})
        if (other != index && other < size)
          FUZZ_CHECK(!verifyInclusion(leaf, other, size, *proof, root));
      // A tree of one leaf has an empty proof, with nothing to alter.
      if (!proof->empty()) {
        std::vector<MerkleHash> altered = *proof;
        altered[bit % altered.size()] = flipped(altered[bit % altered.size()], bit);
        FUZZ_CHECK(!verifyInclusion(leaf, index, size, altered, root));
      }
      // A database that fails midway gives an error, never a wrong proof.
      stored.readsBeforeFailure = bit % 8;
      // The read limit of 0 to 7 may still be enough for a short proof, so success is allowed
      // here, but only with the complete proof.
      const auto partial = inclusionProof(stored, index, size);
      // Lifted again because the consistency proofs below read from the same nodes and must
      // succeed.
      stored.readsBeforeFailure = -1;
      FUZZ_CHECK(!partial || *partial == *proof);
    }

    // Reuses the index as the older size, capped so that it never exceeds the newer one; 0 and
    // equal sizes both occur.
    const std::uint64_t oldSize = std::min(index, size);
    const auto consistency = consistencyProof(stored, oldSize, size);
    FUZZ_CHECK(consistency.has_value());
    FUZZ_CHECK(!consistencyProof(stored, size + 1, size));
    const MerkleHash oldRoot = model::root(tree.first(oldSize));
    if (oldSize > 0 && oldSize < size)
      FUZZ_CHECK(*consistency == model::subproof(oldSize, tree, true));
    else
      FUZZ_CHECK(consistency->empty());
    FUZZ_CHECK(verifyConsistency(oldSize, size, oldRoot, root, *consistency));
    // An empty old tree is consistent with whatever follows, so the altered-root checks need a
    // non-empty one. For equal sizes the roots must match each other, and flipping the old one
    // already tests that.
    if (oldSize != 0) {
      FUZZ_CHECK(!verifyConsistency(oldSize, size, flipped(oldRoot, bit), root, *consistency));
      FUZZ_CHECK(oldSize == size ||
                 !verifyConsistency(oldSize, size, oldRoot, flipped(root, bit), *consistency));
    }
    if (!consistency->empty()) {
      std::vector<MerkleHash> altered = *consistency;
      altered[bit % altered.size()] = flipped(altered[bit % altered.size()], bit);
      FUZZ_CHECK(!verifyConsistency(oldSize, size, oldRoot, root, altered));
      // A non-empty proof means oldSize < size, so the exchanged arguments describe a log that
      // shrank.
      FUZZ_CHECK(!verifyConsistency(size, oldSize, root, oldRoot, *consistency));
    }
  }
}

// Sizes spread over all of 64 bits, with small ones and edges likely.
std::uint64_t consumeSize(FuzzedDataProvider& input) {
  // Uniform 64-bit values would hardly ever be small, near the maximum or a power of two, where
  // the shape of the tree changes, so those get cases of their own.
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return input.ConsumeIntegralInRange<std::uint64_t>(0, 64);
    case 1:
      return UINT64_MAX - input.ConsumeIntegralInRange<std::uint64_t>(0, 64);
    case 2:
      return std::uint64_t{1} << input.ConsumeIntegralInRange(0, 63);
    default:
      return input.ConsumeIntegral<std::uint64_t>();
  }
}

// At least `length` hashes: the input's first, then made up.
std::vector<MerkleHash> consumeHashes(FuzzedDataProvider& input, std::size_t length) {
  std::vector<MerkleHash> hashes;
  // May return more than `length`, so callers cut the result to size. With length 0 it can be
  // empty.
  while (hashes.size() < length || (hashes.size() < 70 && input.remaining_bytes() >= 32)) {
    MerkleHash hash{};
    input.ConsumeData(hash.data(), hash.size());
    // Once the input runs out the hashes are zeros, and the position in the first byte keeps those
    // apart: 00.., 01.., 02...
    hash[0] ^= static_cast<std::uint8_t>(hashes.size());
    hashes.push_back(hash);
  }
  return hashes;
}

// Builds no tree, which allows sizes no tree in memory could have: the model computes the root
// that the leaf and hashes lead to, and the verifier must agree.
void checkRawInclusion(FuzzedDataProvider& input) {
  std::uint64_t size = consumeSize(input);
  std::uint64_t index = consumeSize(input);
  const std::uint8_t bit = input.ConsumeIntegral<std::uint8_t>();
  MerkleHash leaf{};
  input.ConsumeData(leaf.data(), leaf.size());
  // An index outside the tree must be refused whatever the proof. The leaf doubles as root because
  // that pair would match in a tree of one leaf. Size 0 returns before the modulo, which would
  // divide by zero; otherwise the index is brought into range and the run goes on.
  if (index >= size) {
    const std::vector<MerkleHash> any = consumeHashes(input, 0);
    FUZZ_CHECK(!verifyInclusion(leaf, index, size, any, leaf));
    if (size == 0) return;
    index %= size;
  }
  const std::size_t length = model::pathLength(index, size);
  // One hash more than the proof needs, kept as `extra` for the proof that is too long.
  std::vector<MerkleHash> hashes = consumeHashes(input, length + 1);
  const std::span<const MerkleHash> proof = std::span(hashes).first(length);
  std::size_t used = 0;
  const MerkleHash root = model::rootFromPath(leaf, index, size, proof, used);
  FUZZ_CHECK(used == length);
  FUZZ_CHECK(verifyInclusion(leaf, index, size, proof, root));
  FUZZ_CHECK(!verifyInclusion(leaf, index, size, proof, flipped(root, bit)));
  // One hash more, with whatever root it would lead to.
  const MerkleHash& extra = hashes[length];
  const std::span<const MerkleHash> longer = std::span(hashes).first(length + 1);
  // The true root catches a verifier that ignores the surplus hash; the other two catch one that
  // hashes a level too far, on either side.
  for (const MerkleHash& wrong : {root, nodeHash(root, extra), nodeHash(extra, root)})
    FUZZ_CHECK(!verifyInclusion(leaf, index, size, longer, wrong));
  // One hash less, with the root of the subtree it stops at.
  if (length > 0) {
    // The last hash belongs to the topmost split, so without it the path ends at the subtree
    // holding the leaf. For index 5 of size 6, k is 4 and the leaf is number 1 of the right
    // subtree of 2, with one hash left.
    const std::span<const MerkleHash> shorter = proof.first(length - 1);
    const std::uint64_t k = model::split(size);
    std::size_t innerUsed = 0;
    const MerkleHash inner =
        index < k ? model::rootFromPath(leaf, index, k, shorter, innerUsed)
                  : model::rootFromPath(leaf, index - k, size - k, shorter, innerUsed);
    FUZZ_CHECK(innerUsed == shorter.size());
    FUZZ_CHECK(!verifyInclusion(leaf, index, size, shorter, root));
    FUZZ_CHECK(!verifyInclusion(leaf, index, size, shorter, inner));
  }
}

// Like checkRawInclusion, but the model derives both roots from the same hashes.
void checkRawConsistency(FuzzedDataProvider& input) {
  std::uint64_t oldSize = consumeSize(input);
  std::uint64_t newSize = consumeSize(input);
  const std::uint8_t bit = input.ConsumeIntegral<std::uint8_t>();
  MerkleHash given{};
  input.ConsumeData(given.data(), given.size());
  // A shrinking log is refused even when both roots are equal. The sizes are then swapped so the
  // input still reaches the checks below.
  if (oldSize > newSize) {
    const std::vector<MerkleHash> any = consumeHashes(input, 0);
    FUZZ_CHECK(!verifyConsistency(oldSize, newSize, given, given, any));
    std::swap(oldSize, newSize);
  }
  // These cases take an empty proof. After the swap newSize is 0 only if oldSize is too; from an
  // empty old tree, `given` can be the new root as it stands.
  if (oldSize == 0 || oldSize == newSize) {
    const MerkleHash oldRoot = oldSize == 0 ? emptyTreeRoot() : given;
    const MerkleHash newRoot = newSize == 0 ? emptyTreeRoot() : given;
    FUZZ_CHECK(verifyConsistency(oldSize, newSize, oldRoot, newRoot, {}));
    const std::vector<MerkleHash> any = consumeHashes(input, 1);
    FUZZ_CHECK(!verifyConsistency(oldSize, newSize, oldRoot, newRoot, any));
    FUZZ_CHECK(!verifyConsistency(oldSize, newSize, flipped(oldRoot, bit), newRoot, {}));
    return;
  }
  // Here 0 < oldSize < newSize, so the proof has at least one hash, and taking length - 1 further
  // down cannot wrap.
  const std::size_t length = model::subproofLength(oldSize, newSize);
  std::vector<MerkleHash> hashes = consumeHashes(input, length + 1);
  const std::span<const MerkleHash> proof = std::span(hashes).first(length);
  std::size_t used = 0;
  // `given` stands for the old root where the proof leaves it out, as with sizes 2 and 4: the old
  // tree is the whole left half and the only hash is the right half.
  const model::Roots roots = model::rootsFromSubproof(oldSize, newSize, true, given, proof, used);
  FUZZ_CHECK(used == length);
  FUZZ_CHECK(verifyConsistency(oldSize, newSize, roots.oldRoot, roots.newRoot, proof));
  FUZZ_CHECK(
      !verifyConsistency(oldSize, newSize, flipped(roots.oldRoot, bit), roots.newRoot, proof));
  FUZZ_CHECK(
      !verifyConsistency(oldSize, newSize, roots.oldRoot, flipped(roots.newRoot, bit), proof));
  const MerkleHash& extra = hashes[length];
  const std::span<const MerkleHash> longer = std::span(hashes).first(length + 1);
  for (const MerkleHash& wrong :
       {roots.newRoot, nodeHash(roots.newRoot, extra), nodeHash(extra, roots.newRoot)}) {
    FUZZ_CHECK(!verifyConsistency(oldSize, newSize, roots.oldRoot, wrong, longer));
    // Also alters the old root, as if the extra hash were a left neighbour shared by both trees.
    FUZZ_CHECK(!verifyConsistency(oldSize, newSize, nodeHash(extra, roots.oldRoot), wrong, longer));
  }
  // One hash less, also with the roots of the subtrees it stops at.
  const std::span<const MerkleHash> shorter = proof.first(length - 1);
  FUZZ_CHECK(!verifyConsistency(oldSize, newSize, roots.oldRoot, roots.newRoot, shorter));
  // Dropping the last hash leaves one side of the top split. For sizes 3 and 4, k is 2, so what
  // remains is a proof from 1 to 2 within the right half. There the flag is false, since the old
  // subtree's root is then not the caller's old root and has to come from the proof.
  const std::uint64_t k = model::split(newSize);
  std::size_t innerUsed = 0;
  const model::Roots inner =
      oldSize <= k
          ? model::rootsFromSubproof(oldSize, k, true, given, shorter, innerUsed)
          : model::rootsFromSubproof(oldSize - k, newSize - k, false, given, shorter, innerUsed);
  FUZZ_CHECK(innerUsed == shorter.size());
  FUZZ_CHECK(!verifyConsistency(oldSize, newSize, inner.oldRoot, inner.newRoot, shorter));
  FUZZ_CHECK(!verifyConsistency(oldSize, newSize, roots.oldRoot, inner.newRoot, shorter));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Each input runs one of the three checks. An empty one yields the lowest value of each range,
  // hence a tree with a single leaf and no questions.
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      checkTree(input);
      break;
    case 1:
      checkRawInclusion(input);
      break;
    default:
      checkRawConsistency(input);
      break;
  }
  return 0;
}
