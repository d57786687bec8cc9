#pragma once

// RFC 6962 Merkle tree hashing over stored subtree hashes, so that a root or
// a proof costs O(log n) reads rather than a rehash of the log.
//
// A stored node is the hash of a complete subtree: level L, index i covers
// leaves [i * 2^L, (i + 1) * 2^L). Level 0 holds the leaf hashes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

using MerkleHash = Sha256Digest;

MerkleHash leafHash(std::string_view data);                            // SHA-256(0x00 || data)
MerkleHash nodeHash(const MerkleHash& left, const MerkleHash& right);  // SHA-256(0x01 || l || r)
MerkleHash emptyTreeRoot();                                            // SHA-256("")

struct StoredNode {
  int level = 0;
  std::uint64_t index = 0;
  MerkleHash hash{};
  bool operator==(const StoredNode&) const = default;
};

// Where complete-subtree hashes are read from; a failure carries its description.
class StoredNodes {
 public:
  virtual ~StoredNodes() = default;
  virtual std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) = 0;
};

std::expected<MerkleHash, std::string> treeRoot(StoredNodes& nodes, std::uint64_t size);
// RFC 6962 2.1.1 audit path of leaf `index` in the tree of `size` leaves.
std::expected<std::vector<MerkleHash>, std::string> inclusionProof(StoredNodes& nodes,
                                                                   std::uint64_t index,
                                                                   std::uint64_t size);
// RFC 6962 2.1.2 consistency proof between the trees of `oldSize` and `newSize` leaves.
std::expected<std::vector<MerkleHash>, std::string> consistencyProof(StoredNodes& nodes,
                                                                     std::uint64_t oldSize,
                                                                     std::uint64_t newSize);

// RFC 9162 2.1.3.2 and 2.1.4.2 verification.
bool verifyInclusion(const MerkleHash& leaf, std::uint64_t index, std::uint64_t size,
                     std::span<const MerkleHash> proof, const MerkleHash& root);
bool verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize, const MerkleHash& oldRoot,
                       const MerkleHash& newRoot, std::span<const MerkleHash> proof);

// The tree's right edge (the complete subtrees the size splits into), which
// is all that appending a leaf and computing the root need.
class TreeFrontier {
 public:
  TreeFrontier() = default;
  // The edge of a stored tree of `size` leaves: one read per set bit of `size`.
  static std::expected<TreeFrontier, std::string> load(StoredNodes& nodes, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  // Appends one leaf and returns the nodes it completes, the leaf first.
  std::vector<StoredNode> append(const MerkleHash& leaf);
  MerkleHash root() const;

 private:
  std::uint64_t size_ = 0;
  std::vector<StoredNode> edge_;  // highest level first, left to right
};
