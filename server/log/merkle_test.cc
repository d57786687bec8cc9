/*
 * Tests the Merkle tree functions against published hex vectors, against a plain recursive
 * reference (mth, path and proof), and against the library's own verifiers. The fixture appends 70
 * leaves to a TreeFrontier and keeps the nodes each append returns, so roots and proofs are then
 * computed from stored subtree hashes while the reference works from the raw leaves. Two further
 * stores stand behind the same interface: one starts failing after a set number of reads, the
 * other answers for trees of up to 2^64 - 1 equal leaves. The stores that count reads let tests
 * bound the cost of a call, or show that bad arguments are refused before the store is touched.
 */
#include "log/merkle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hex.h"

namespace {

using Leaves = std::span<const std::string>;
using Path = std::vector<MerkleHash>;

std::string hexOf(const MerkleHash& hash) { return toLowerHex(hash); }

// Hex on both sides of a comparison makes a failed test print readable hashes.
std::vector<std::string> hexOf(const Path& path) {
  std::vector<std::string> out;
  for (const auto& hash : path) out.push_back(hexOf(hash));
  return out;
}

// A mistyped vector becomes the text "(bad hex)", so it shows up as a wrong leaf hash in the
// comparisons instead of dereferencing an empty result.
std::string bytes(std::string_view hex) {
  const auto parsed = parseHex(hex);
  return parsed ? std::string(parsed->begin(), parsed->end()) : "(bad hex)";
}

// --- The reference: RFC 6962 2.1 MTH, PATH and PROOF as written there. ---

std::size_t largestPowerOfTwoBelow(std::size_t n) {
  // The loop stops at the largest power strictly below n, so a full tree splits in half: n = 8
  // gives 4, n = 5 also gives 4, n = 2 gives 1. For n = 1 the result is 1, which is not below n;
  // mth and path return before asking for that.
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

MerkleHash mth(Leaves d) {
  if (d.empty()) return sha256("");
  if (d.size() == 1) return leafHash(d[0]);
  // The left part is always a complete subtree and the right part takes what is left: 7 leaves
  // split into 4 and 3, and the 3 into 2 and 1.
  const std::size_t k = largestPowerOfTwoBelow(d.size());
  return nodeHash(mth(d.first(k)), mth(d.subspan(k)));
}

// Here m is a leaf index counted within d, so a step to the right subtracts the k leaves passed
// over.
Path path(std::size_t m, Leaves d) {
  if (d.size() <= 1) return {};
  const std::size_t k = largestPowerOfTwoBelow(d.size());
  Path out = m < k ? path(m, d.first(k)) : path(m - k, d.subspan(k));
  // The sibling is added after the recursion returns, which orders the path from the leaf up to
  // the root. For leaf 5 of 8 the result is leaf 4, then leaves 6-7, then leaves 0-3.
  out.push_back(m < k ? mth(d.subspan(k)) : mth(d.first(k)));
  return out;
}

// Here m is a count of old leaves, not an index, hence m <= k: at m == k the old tree is exactly
// the left part. The flag b stays true while the walk has only gone left, so that reaching m ==
// d.size() means this subtree is the old tree itself. The verifier already has that root, and it
// is left out.
Path subproof(std::size_t m, Leaves d, bool b) {
  if (m == d.size()) return b ? Path{} : Path{mth(d)};
  const std::size_t k = largestPowerOfTwoBelow(d.size());
  // Going right clears b, because the old tree then spans more than this subtree and its hash must
  // be given. From 6 to 8: right with m = 2, then left to leaves 4-5, giving the hashes of 4-5,
  // 6-7 and 0-3.
  Path out = m <= k ? subproof(m, d.first(k), b) : subproof(m - k, d.subspan(k), false);
  out.push_back(m <= k ? mth(d.subspan(k)) : mth(d.first(k)));
  return out;
}

// Zero must be caught here: in subproof m = 0 would shrink d to one leaf and then recurse on that
// same leaf without end.
Path proof(std::size_t m, Leaves d) { return m == 0 ? Path{} : subproof(m, d, true); }

// --- Stores. ---

// Complete-subtree hashes in memory; a node that is not there is an error, so
// reading a subtree that is not complete fails instead of passing unnoticed.
class MemoryNodes : public StoredNodes {
 public:
  // emplace leaves an existing entry alone and reports false, so a node handed out twice by the
  // frontier fails the test instead of silently replacing the first.
  void add(const std::vector<StoredNode>& nodes) {
    for (const auto& n : nodes)
      EXPECT_TRUE(nodes_.emplace(std::pair{n.level, n.index}, n.hash).second)
          << "stored twice: level " << n.level << " index " << n.index;
  }
  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    // Counted before the lookup, so a read of an absent node counts too.
    ++reads;
    const auto found = nodes_.find({level, index});
    if (found == nodes_.end())
      return std::unexpected("no node " + std::to_string(level) + "/" + std::to_string(index));
    return found->second;
  }
  // Public so that a test can set it to zero just before the call it measures.
  int reads = 0;

 private:
  std::map<std::pair<int, std::uint64_t>, MerkleHash> nodes_;
};

// Passes on `allowed` reads, then fails every one after.
class FailingNodes : public StoredNodes {
 public:
  // The inner store is held by reference and must outlive this object.
  FailingNodes(StoredNodes& inner, int allowed) : inner_(inner), allowed_(allowed) {}
  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    // The old value is tested and then lowered: allowed = 2 lets reads through at 2 and 1 and
    // fails at 0. From there the counter goes negative, which keeps later reads failing.
    if (allowed_-- <= 0) return std::unexpected(std::string(kError));
    return inner_.node(level, index);
  }
  static constexpr std::string_view kError = "disk read failed";

 private:
  StoredNodes& inner_;
  int allowed_;
};

// A tree of any size whose leaves all hold the same data, so each level has a
// single subtree hash: it stands in for trees far too big to build.
class UniformNodes : public StoredNodes {
 public:
  explicit UniformNodes(std::uint64_t size) : size_(size) {
    // levels_[n] is the hash of 2^n equal leaves, each level made from two copies of the one
    // below. Levels 0 to 63 are enough, since a 64-bit size cannot hold a complete subtree of 2^64
    // leaves.
    levels_.push_back(leafHash("same"));
    while (levels_.size() < 64) levels_.push_back(nodeHash(levels_.back(), levels_.back()));
  }
  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override {
    ++reads;
    const std::uint64_t leaves = std::uint64_t{1} << level;
    // Dividing avoids computing (index + 1) * leaves, which could overflow near the top of the
    // range. With size 10 and level 2, 10 / 4 = 2, so indexes 0 and 1 exist and index 2, covering
    // leaves 8-11, is refused.
    if (index >= size_ / leaves) return std::unexpected(std::string("not a complete subtree"));
    return levels_[level];
  }
  MerkleHash leaf() const { return levels_[0]; }
  int reads = 0;

 private:
  std::uint64_t size_;
  std::vector<MerkleHash> levels_;
};

// The log as the server builds it: each leaf appended to a frontier and the
// nodes it completes stored.
struct BuiltLog {
  explicit BuiltLog(std::vector<std::string> leafData) : data(std::move(leafData)) {
    for (const auto& d : data) {
      // The root is taken after each append, so roots[i] belongs to the tree of i + 1 leaves;
      // there is no entry for the empty tree.
      appended.push_back(frontier.append(leafHash(d)));
      nodes.add(appended.back());
      roots.push_back(frontier.root());
    }
  }
  std::vector<std::string> data;
  MemoryNodes nodes;
  TreeFrontier frontier;
  std::vector<std::vector<StoredNode>> appended;  // per leaf
  std::vector<MerkleHash> roots;                  // after each leaf
};

// The RFC 6962 test leaves, then more of our own.
std::vector<std::string> testLeaves(std::size_t count) {
  const char* rfc[] = {"",
                       "00",
                       "10",
                       "2021",
                       "3031",
                       "40414243",
                       "5051525354555657",
                       "606162636465666768696a6b6c6d6e6f"};
  std::vector<std::string> out;
  // The first eight leaves are decoded from the hex above; from index 8 on, the data is text such
  // as "leaf 8", different for each index.
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(i < std::size(rfc) ? bytes(rfc[i]) : "leaf " + std::to_string(i));
  return out;
}

class MerkleTest : public ::testing::Test {
 protected:
  // 70 is 64 + 4 + 2, so the log passes a full 64-leaf subtree and ends in an uneven right edge.
  static constexpr std::size_t kLeaves = 70;
  BuiltLog log{testLeaves(kLeaves)};
  // A view into log.data without copying, valid as long as the fixture; n must not exceed kLeaves.
  Leaves first(std::size_t n) const { return Leaves(log.data).first(n); }
};

// --- Published vectors. ---

TEST_F(MerkleTest, RootsMatchPublishedVectors) {
  // The position in the array is the tree size, starting with the empty tree at 0.
  const char* roots[] = {
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
      "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
      "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
      "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
      "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
      "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
      "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
  };
  EXPECT_EQ(hexOf(emptyTreeRoot()), roots[0]);
  EXPECT_EQ(hexOf(TreeFrontier().root()), roots[0]);
  for (std::uint64_t size = 0; size < std::size(roots); ++size) {
    const auto root = treeRoot(log.nodes, size);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(hexOf(*root), roots[size]) << size;
    // The reference has to meet the published values as well, which is what gives the exhaustive
    // comparisons further down their weight.
    EXPECT_EQ(hexOf(mth(first(size))), roots[size]) << size;
  }
}

TEST_F(MerkleTest, InclusionProofsMatchPublishedVectors) {
  struct Case {
    std::uint64_t index, size;
    std::vector<std::string> path;
  };
  // Index 2 of 3 is the lone leaf on the right edge: its sibling is the pair 0-1, so its path has
  // one hash where leaves 0 and 1 need two. A single-leaf tree needs none.
  const Case cases[] = {
      {0,
       8,
       {"96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "6b47aaf29ee3c2af9af889bc1fb9254dabd31177f16232dd6aab035ca39bf6e4"}},
      {5,
       8,
       {"bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b",
        "ca854ea128ed050b41b35ffc1b87b8eb2bde461e9e3b5596ece6b9d5975a0ae0",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7"}},
      {2, 3, {"fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125"}},
      {1,
       5,
       {"6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b"}},
      {0, 1, {}},
  };
  for (const auto& c : cases) {
    const auto got = inclusionProof(log.nodes, c.index, c.size);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(hexOf(*got), c.path) << c.index << " in " << c.size;
    EXPECT_EQ(hexOf(path(c.index, first(c.size))), c.path) << c.index << " in " << c.size;
  }
}

TEST_F(MerkleTest, ConsistencyProofsMatchPublishedVectors) {
  struct Case {
    std::uint64_t oldSize, newSize;
    std::vector<std::string> path;
  };
  // From 1 to 8 the old tree is leaf 0 itself, so the proof equals the inclusion path of leaf 0 in
  // 8. From 2 to 5 the old root is left out, leaving leaves 2-3 and leaf 4.
  const Case cases[] = {
      {1, 1, {}},
      {1,
       8,
       {"96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "6b47aaf29ee3c2af9af889bc1fb9254dabd31177f16232dd6aab035ca39bf6e4"}},
      {6,
       8,
       {"0ebc5d3437fbe2db158b9f126a1d118e308181031d0a949f8dededebc558ef6a",
        "ca854ea128ed050b41b35ffc1b87b8eb2bde461e9e3b5596ece6b9d5975a0ae0",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7"}},
      {2,
       5,
       {"5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b"}},
  };
  for (const auto& c : cases) {
    const auto got = consistencyProof(log.nodes, c.oldSize, c.newSize);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(hexOf(*got), c.path) << c.oldSize << " to " << c.newSize;
    EXPECT_EQ(hexOf(proof(c.oldSize, first(c.newSize))), c.path)
        << c.oldSize << " to " << c.newSize;
  }
}

// --- Every small tree against the reference. ---

TEST_F(MerkleTest, RootsMatchReferenceForEverySize) {
  // Three ways to the same root are compared: from stored nodes, from the raw leaves, and from the
  // running frontier. Size 0 is left out because log.roots starts at one leaf.
  for (std::size_t size = 1; size <= kLeaves; ++size) {
    const auto root = treeRoot(log.nodes, size);
    ASSERT_TRUE(root) << size << ": " << root.error();
    EXPECT_EQ(*root, mth(first(size))) << size;
    EXPECT_EQ(log.roots[size - 1], *root) << size;
  }
}

TEST_F(MerkleTest, InclusionProofsMatchReferenceAndOnlyTheirOwnLeafVerifies) {
  for (std::size_t size = 1; size <= kLeaves; ++size) {
    const MerkleHash root = mth(first(size));
    for (std::size_t index = 0; index < size; ++index) {
      SCOPED_TRACE(std::to_string(index) + " in " + std::to_string(size));
      const auto got = inclusionProof(log.nodes, index, size);
      ASSERT_TRUE(got) << got.error();
      // ASSERT rather than EXPECT: the tampering checks below mean little if the proof itself is
      // wrong.
      ASSERT_EQ(*got, path(index, first(size)));
      const MerkleHash leaf = leafHash(log.data[index]);
      EXPECT_TRUE(verifyInclusion(leaf, index, size, *got, root));

      EXPECT_FALSE(verifyInclusion(leafHash("other"), index, size, *got, root));
      if (size > 1) {
        // The neighbour to the right, or to the left for the last leaf, so the wrong index still
        // lies inside the tree and only the position is false.
        const std::size_t other = index + 1 < size ? index + 1 : index - 1;
        EXPECT_FALSE(verifyInclusion(leaf, other, size, *got, root));
      }
      for (std::size_t i = 0; i < got->size(); ++i) {
        Path changed = *got;
        // Flips one bit in the last byte of a 32-byte hash; the consistency test flips one in the
        // first byte, so both ends of the hash are shown to count.
        changed[i][31] ^= 1;
        EXPECT_FALSE(verifyInclusion(leaf, index, size, changed, root)) << "hash " << i;
      }
      Path longer = *got;
      longer.push_back(root);
      EXPECT_FALSE(verifyInclusion(leaf, index, size, longer, root));
      // The path is empty for a tree of one leaf, where end() - 1 would be undefined.
      if (!got->empty()) {
        EXPECT_FALSE(verifyInclusion(leaf, index, size, Path(got->begin(), got->end() - 1), root));
      }
      // A size whose path has another length cannot be satisfied by this one.
      for (std::size_t wrong : {size - 1, size + 1, 2 * size + 1}) {
        // The bounds keep the index inside the wrong size and the span inside the 70 leaves. Equal
        // lengths are skipped because the same hashes can lead to the same root: leaf 0 has three
        // hashes of the same shape in sizes 5 and 6. From size 5, sizes 4 (two hashes) and 11
        // (four) are tried.
        if (wrong > index && wrong <= kLeaves && path(index, first(wrong)).size() != got->size()) {
          EXPECT_FALSE(verifyInclusion(leaf, index, wrong, *got, root)) << "size " << wrong;
        }
      }
    }
  }
}

TEST_F(MerkleTest, ConsistencyProofsMatchReferenceAndResistTampering) {
  // newSize + 1 reaches 41 at most, well inside the leaves that first() can hand out.
  constexpr std::size_t kMax = 40;
  for (std::size_t newSize = 1; newSize <= kMax; ++newSize) {
    const MerkleHash newRoot = mth(first(newSize));
    for (std::size_t oldSize = 0; oldSize <= newSize; ++oldSize) {
      SCOPED_TRACE(std::to_string(oldSize) + " to " + std::to_string(newSize));
      const MerkleHash oldRoot = mth(first(oldSize));
      const auto got = consistencyProof(log.nodes, oldSize, newSize);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(*got, proof(oldSize, first(newSize)));
      EXPECT_TRUE(verifyConsistency(oldSize, newSize, oldRoot, newRoot, *got));
      // In both cases the proof is empty, so there is no hash to change or drop, and with equal
      // sizes the two roots are the same and swapping them changes nothing.
      if (oldSize == 0 || oldSize == newSize) continue;

      // Each root is replaced by the other in turn, so a verifier that checked only one of them
      // would be caught.
      EXPECT_FALSE(verifyConsistency(oldSize, newSize, newRoot, newRoot, *got));
      EXPECT_FALSE(verifyConsistency(oldSize, newSize, oldRoot, oldRoot, *got));
      for (std::size_t i = 0; i < got->size(); ++i) {
        Path changed = *got;
        changed[i][0] ^= 0x80;
        EXPECT_FALSE(verifyConsistency(oldSize, newSize, oldRoot, newRoot, changed))
            << "hash " << i;
      }
      Path longer = *got;
      longer.push_back(newRoot);
      EXPECT_FALSE(verifyConsistency(oldSize, newSize, oldRoot, newRoot, longer));
      EXPECT_FALSE(verifyConsistency(oldSize, newSize, oldRoot, newRoot,
                                     Path(got->begin(), got->end() - 1)));
      // Sizes whose proofs have another length cannot be satisfied by this one.
      for (std::size_t wrong : {newSize - 1, newSize + 1}) {
        if (wrong > oldSize && wrong <= kLeaves &&
            proof(oldSize, first(wrong)).size() != got->size()) {
          EXPECT_FALSE(verifyConsistency(oldSize, wrong, oldRoot, newRoot, *got))
              << "new " << wrong;
        }
      }
      for (std::size_t wrong : {oldSize - 1, oldSize + 1}) {
        // oldSize - 1 can be 0 and oldSize + 1 can equal newSize; both have an empty proof by rule
        // and are left out.
        if (wrong > 0 && wrong < newSize && proof(wrong, first(newSize)).size() != got->size()) {
          EXPECT_FALSE(verifyConsistency(wrong, newSize, oldRoot, newRoot, *got))
              << "old " << wrong;
        }
      }
    }
  }
}

TEST_F(MerkleTest, VerificationRefusesMalformedSizes) {
  const MerkleHash r2 = log.roots[1];
  const MerkleHash r3 = log.roots[2];
  const MerkleHash leaf = leafHash(log.data[0]);
  // This is the correct path for leaf 0 in the tree of two, so the inclusion cases that use it
  // with r2 are wrong only in the index, the size or the number of hashes.
  const Path one{leafHash(log.data[1])};
  struct Case {
    const char* name;
    bool verified;
  };
  // The verifiers run while this array is being filled; the loop below only reports. The largest
  // index and the 1000-hash proofs also check that such input returns at all.
  const Case cases[] = {
      {"inclusion in an empty tree", verifyInclusion(leaf, 0, 0, {}, emptyTreeRoot())},
      {"index past the end", verifyInclusion(leaf, 2, 2, one, r2)},
      {"index at the largest size", verifyInclusion(leaf, UINT64_MAX, UINT64_MAX, one, r2)},
      {"old larger than new", verifyConsistency(3, 2, r3, r2, one)},
      {"old larger, no proof", verifyConsistency(3, 2, r3, r2, {})},
      {"empty proof between sizes", verifyConsistency(2, 3, r2, r3, {})},
      {"empty proof from an uneven size", verifyConsistency(3, 4, r3, log.roots[3], {})},
      {"same size, proof given", verifyConsistency(2, 2, r2, r2, one)},
      {"same size, roots differ", verifyConsistency(2, 2, r2, r3, {})},
      {"from empty, proof given", verifyConsistency(0, 2, emptyTreeRoot(), r2, one)},
      {"from empty, old root not empty", verifyConsistency(0, 2, r2, r2, {})},
      {"proof far longer than any tree needs", verifyInclusion(leaf, 0, 2, Path(1000, one[0]), r2)},
      {"consistency proof far too long", verifyConsistency(2, 3, r2, r3, Path(1000, one[0]))},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.verified) << c.name;
}

// --- Errors. ---

TEST_F(MerkleTest, RefusesLeavesOutsideTheTreeAndShrinkingTrees) {
  // Pairs of index and size: an empty tree, the first index past the end, one further, and the
  // largest index there is.
  const std::pair<std::uint64_t, std::uint64_t> outside[] = {
      {0, 0}, {5, 5}, {6, 5}, {UINT64_MAX, 3}};
  for (const auto& [index, size] : outside) {
    const auto got = inclusionProof(log.nodes, index, size);
    ASSERT_FALSE(got) << index << " in " << size;
    EXPECT_NE(got.error().find(std::to_string(index)), std::string::npos) << got.error();
  }
  EXPECT_FALSE(consistencyProof(log.nodes, 6, 5));
  EXPECT_FALSE(consistencyProof(log.nodes, 1, 0));
  // No node was read, so both functions check their arguments before going to the store. Building
  // the fixture does not read either.
  EXPECT_EQ(log.nodes.reads, 0);
}

// Whichever read fails, its error is what the caller gets, never a result.
TEST_F(MerkleTest, PassesOnTheStoreFailureAtEveryRead) {
  // A first run on the working store counts the reads, then one run for each read makes exactly
  // that one the first to fail. An ASSERT in here leaves only the lambda, so the remaining calls
  // below still run.
  const auto failingAt = [&](auto call) {
    log.nodes.reads = 0;
    ASSERT_TRUE(call(log.nodes));
    // Copied, because FailingNodes forwards to log.nodes and the counter there keeps rising during
    // the loop.
    const int reads = log.nodes.reads;
    // With no reads the loop would not run and the test would pass without checking anything.
    ASSERT_GT(reads, 0);
    for (int allowed = 0; allowed < reads; ++allowed) {
      FailingNodes failing(log.nodes, allowed);
      const auto got = call(failing);
      ASSERT_FALSE(got) << "failure at read " << allowed;
      EXPECT_EQ(got.error(), FailingNodes::kError);
    }
  };
  // 63 is 32 + 16 + 8 + 4 + 2 + 1, the size under 64 with the most complete subtrees on its right
  // edge. Among the old sizes, 32 is one complete subtree while 21 = 16 + 4 + 1 is made of three.
  failingAt([](StoredNodes& n) { return treeRoot(n, 63); });
  failingAt([](StoredNodes& n) { return inclusionProof(n, 62, 63); });
  failingAt([](StoredNodes& n) { return inclusionProof(n, 5, 63); });
  failingAt([](StoredNodes& n) { return consistencyProof(n, 21, 63); });
  failingAt([](StoredNodes& n) { return consistencyProof(n, 32, 63); });
  failingAt([](StoredNodes& n) { return TreeFrontier::load(n, 63); });
}

// --- The frontier. ---

TEST_F(MerkleTest, AppendReturnsExactlyTheSubtreesEachLeafCompletes) {
  for (std::size_t leaf = 0; leaf < kLeaves; ++leaf) {
    const auto& nodes = log.appended[leaf];
    // Leaf j completes one subtree per trailing one bit of j, plus itself.
    ASSERT_EQ(nodes.size(), 1u + std::countr_one(leaf)) << leaf;
    // Nodes come in order from the leaf upward. Leaf 3 (binary 11) returns three: level 0 index 3,
    // level 1 index 1 and level 2 index 0, the last covering leaves 0-3.
    for (std::size_t level = 0; level < nodes.size(); ++level) {
      const std::uint64_t width = std::uint64_t{1} << level;
      const std::uint64_t index = leaf >> level;
      EXPECT_EQ(nodes[level].level, static_cast<int>(level)) << leaf;
      EXPECT_EQ(nodes[level].index, index) << leaf;
      EXPECT_EQ(nodes[level].hash, mth(Leaves(log.data).subspan(index * width, width))) << leaf;
    }
  }
}

TEST_F(MerkleTest, LoadedFrontierContinuesLikeOneBuiltFromScratch) {
  for (std::size_t size = 0; size <= kLeaves; ++size) {
    SCOPED_TRACE(size);
    log.nodes.reads = 0;
    auto loaded = TreeFrontier::load(log.nodes, size);
    ASSERT_TRUE(loaded) << loaded.error();
    // One read for each one bit of the size, since each stands for one complete subtree: 70 = 64 +
    // 4 + 2 takes three reads, and size 0 takes none.
    EXPECT_EQ(log.nodes.reads, std::popcount(size));
    EXPECT_EQ(loaded->size(), size);
    EXPECT_EQ(loaded->root(), mth(first(size)));
    // Every later append must return the same nodes and root as the log that never stopped; at
    // size 70 nothing is left to append and only the loaded state is checked.
    for (std::size_t leaf = size; leaf < kLeaves; ++leaf) {
      ASSERT_EQ(loaded->append(leafHash(log.data[leaf])), log.appended[leaf]) << leaf;
      ASSERT_EQ(loaded->root(), log.roots[leaf]) << leaf;
    }
    EXPECT_EQ(loaded->size(), kLeaves);
  }
}

// --- Trees too big to build. ---

TEST(MerkleLargeTree, ProofsVerifyWithLogarithmicReads) {
  constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint64_t>::max();
  // One ordinary size, one just past 32 bits, one past 2^63, and the two largest, where adding 1
  // to kMaxSize or doubling a size would wrap around.
  const std::uint64_t sizes[] = {1'000'000, (std::uint64_t{1} << 32) + 1,
                                 (std::uint64_t{1} << 63) + 12'345, kMaxSize - 1, kMaxSize};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    UniformNodes nodes(size);
    // Two reads per level at most: the sibling ranges along the right edge.
    const int bound = 2 * std::bit_width(size);
    const auto root = treeRoot(nodes, size);
    ASSERT_TRUE(root) << root.error();
    for (const std::uint64_t index : {std::uint64_t{0}, size / 3, size / 2, size - 1}) {
      nodes.reads = 0;
      const auto got = inclusionProof(nodes, index, size);
      ASSERT_TRUE(got) << index << ": " << got.error();
      EXPECT_LE(nodes.reads, bound) << index;
      EXPECT_TRUE(verifyInclusion(nodes.leaf(), index, size, *got, *root)) << index;
    }
    for (const std::uint64_t oldSize : {std::uint64_t{1}, size / 3, size / 2 + 1, size - 1}) {
      if (oldSize == 0) continue;
      // The old tree gets its own store because a store refuses nodes that are not complete at its
      // size. Equal leaves make the old tree a true prefix of the new one.
      UniformNodes oldNodes(oldSize);
      const auto oldRoot = treeRoot(oldNodes, oldSize);
      ASSERT_TRUE(oldRoot) << oldRoot.error();
      nodes.reads = 0;
      const auto got = consistencyProof(nodes, oldSize, size);
      ASSERT_TRUE(got) << oldSize << ": " << got.error();
      EXPECT_LE(nodes.reads, bound) << oldSize;
      EXPECT_TRUE(verifyConsistency(oldSize, size, *oldRoot, *root, *got)) << oldSize;
    }
    auto frontier = TreeFrontier::load(nodes, size);
    ASSERT_TRUE(frontier) << frontier.error();
    EXPECT_EQ(frontier->root(), *root);
  }
}

}  // namespace
