#include "log/merkle.h"

#include <algorithm>
#include <bit>
#include <string>

namespace {

constexpr char kLeafPrefix = 0x00;
constexpr char kNodePrefix = 0x01;

using Hash = std::expected<MerkleHash, std::string>;
using Proof = std::expected<std::vector<MerkleHash>, std::string>;

// The largest power of two below `n` (n >= 2): where RFC 6962 splits a range.
std::uint64_t splitPoint(std::uint64_t n) { return std::bit_floor(n - 1); }

// The aligned complete subtrees that leaves [begin, end) split into, largest
// first: one per set bit of the length. Every range the RFC 6962 recursion
// visits starts at a multiple of its largest piece, so all pieces are stored.
std::expected<std::vector<StoredNode>, std::string> readSubtrees(StoredNodes& nodes,
                                                                 std::uint64_t begin,
                                                                 std::uint64_t end) {
  std::vector<StoredNode> parts;
  for (std::uint64_t at = begin; at < end;) {
    const std::uint64_t width = std::bit_floor(end - at);
    const int level = std::countr_zero(width);
    auto hash = nodes.node(level, at >> level);
    if (!hash) return std::unexpected(std::move(hash.error()));
    parts.push_back({level, at >> level, *hash});
    at += width;
  }
  return parts;
}

// The hash of adjacent subtrees as RFC 6962 joins them: right to left.
MerkleHash joinFromRight(std::span<const StoredNode> parts) {
  if (parts.empty()) return emptyTreeRoot();
  MerkleHash hash = parts.back().hash;
  for (auto it = parts.rbegin() + 1; it != parts.rend(); ++it) hash = nodeHash(it->hash, hash);
  return hash;
}

Hash rangeHash(StoredNodes& nodes, std::uint64_t begin, std::uint64_t end) {
  auto parts = readSubtrees(nodes, begin, end);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return joinFromRight(*parts);
}

// Leaves [begin, end) of one step of the RFC 6962 recursion.
struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t middle() const { return begin + splitPoint(end - begin); }
};

// Narrows `range` to its left or right side and returns the other side's hash.
Hash keepSide(StoredNodes& nodes, Range& range, bool left) {
  const std::uint64_t middle = range.middle();
  const Range other = left ? Range{middle, range.end} : Range{range.begin, middle};
  if (left)
    range.end = middle;
  else
    range.begin = middle;
  return rangeHash(nodes, other.begin, other.end);
}

}  // namespace

MerkleHash leafHash(std::string_view data) {
  std::string buffer;
  buffer.reserve(data.size() + 1);
  buffer.push_back(kLeafPrefix);
  buffer.append(data);
  return sha256(buffer);
}

MerkleHash nodeHash(const MerkleHash& left, const MerkleHash& right) {
  std::array<char, 1 + 2 * sizeof(MerkleHash)> buffer{};
  buffer[0] = kNodePrefix;
  std::copy(left.begin(), left.end(), buffer.begin() + 1);
  std::copy(right.begin(), right.end(), buffer.begin() + 1 + left.size());
  return sha256(std::string_view(buffer.data(), buffer.size()));
}

MerkleHash emptyTreeRoot() { return sha256(""); }

Hash treeRoot(StoredNodes& nodes, std::uint64_t size) {
  if (size == 0) return emptyTreeRoot();
  return rangeHash(nodes, 0, size);
}

// PATH(m, D[n]) walked from the root down: each step keeps the half holding
// the leaf and records the other half, so the path comes out top first.
Proof inclusionProof(StoredNodes& nodes, std::uint64_t index, std::uint64_t size) {
  if (index >= size)
    return std::unexpected("leaf " + std::to_string(index) + " is not in a tree of " +
                           std::to_string(size) + " leaves");
  std::vector<MerkleHash> path;
  Range range{0, size};
  while (range.end - range.begin > 1) {
    auto sibling = keepSide(nodes, range, index < range.middle());
    if (!sibling) return std::unexpected(std::move(sibling.error()));
    path.push_back(*sibling);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// SUBPROOF(m, D[n], b) walked from the root down, as for the audit path. The
// walk stops at the subtree the old tree ends with; that subtree is recorded
// unless it is the whole old tree, which the verifier already holds.
Proof consistencyProof(StoredNodes& nodes, std::uint64_t oldSize, std::uint64_t newSize) {
  if (oldSize > newSize)
    return std::unexpected("old tree of " + std::to_string(oldSize) +
                           " leaves is larger than the new one of " + std::to_string(newSize));
  std::vector<MerkleHash> path;
  if (oldSize == 0 || oldSize == newSize) return path;
  Range range{0, newSize};
  while (range.end != oldSize) {
    auto sibling = keepSide(nodes, range, oldSize <= range.middle());
    if (!sibling) return std::unexpected(std::move(sibling.error()));
    path.push_back(*sibling);
  }
  // Only a step right moves the start: then the old tree is not this subtree.
  if (range.begin != 0) {
    auto subtree = rangeHash(nodes, range.begin, range.end);
    if (!subtree) return std::unexpected(std::move(subtree.error()));
    path.push_back(*subtree);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

namespace {

// Shifts both right until `fn` is odd or zero (RFC 9162's inner loop).
void shiftPastEvenLevels(std::uint64_t& fn, std::uint64_t& sn) {
  while (fn != 0 && (fn & 1) == 0) {
    fn >>= 1;
    sn >>= 1;
  }
}

}  // namespace

bool verifyInclusion(const MerkleHash& leaf, std::uint64_t index, std::uint64_t size,
                     std::span<const MerkleHash> proof, const MerkleHash& root) {
  if (index >= size) return false;
  std::uint64_t fn = index;
  std::uint64_t sn = size - 1;
  MerkleHash r = leaf;
  for (const MerkleHash& p : proof) {
    if (sn == 0) return false;
    if ((fn & 1) == 1 || fn == sn) {
      r = nodeHash(p, r);
      shiftPastEvenLevels(fn, sn);
    } else {
      r = nodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && r == root;
}

bool verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize, const MerkleHash& oldRoot,
                       const MerkleHash& newRoot, std::span<const MerkleHash> proof) {
  if (oldSize > newSize) return false;
  // Every tree extends the empty one, and a tree only extends itself when
  // nothing was added: both come with no proof at all.
  if (oldSize == 0) return proof.empty() && oldRoot == emptyTreeRoot();
  if (oldSize == newSize) return proof.empty() && oldRoot == newRoot;
  if (proof.empty()) return false;

  // An old tree that is a complete subtree is its own first proof node.
  std::span<const MerkleHash> rest = proof;
  MerkleHash start = oldRoot;
  if (!std::has_single_bit(oldSize)) {
    start = rest.front();
    rest = rest.subspan(1);
  }

  std::uint64_t fn = oldSize - 1;
  std::uint64_t sn = newSize - 1;
  while ((fn & 1) == 1) {
    fn >>= 1;
    sn >>= 1;
  }
  MerkleHash fr = start;
  MerkleHash sr = start;
  for (const MerkleHash& c : rest) {
    if (sn == 0) return false;
    if ((fn & 1) == 1 || fn == sn) {
      fr = nodeHash(c, fr);
      sr = nodeHash(c, sr);
      shiftPastEvenLevels(fn, sn);
    } else {
      sr = nodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && fr == oldRoot && sr == newRoot;
}

std::expected<TreeFrontier, std::string> TreeFrontier::load(StoredNodes& nodes,
                                                            std::uint64_t size) {
  auto edge = readSubtrees(nodes, 0, size);
  if (!edge) return std::unexpected(std::move(edge.error()));
  TreeFrontier frontier;
  frontier.size_ = size;
  frontier.edge_ = std::move(*edge);
  return frontier;
}

std::vector<StoredNode> TreeFrontier::append(const MerkleHash& leaf) {
  std::vector<StoredNode> completed{{0, size_, leaf}};
  // The new node absorbs every edge subtree of its own height to its left.
  while (!edge_.empty() && edge_.back().level == completed.back().level) {
    const StoredNode& left = edge_.back();
    completed.push_back(
        {left.level + 1, left.index >> 1, nodeHash(left.hash, completed.back().hash)});
    edge_.pop_back();
  }
  edge_.push_back(completed.back());
  ++size_;
  return completed;
}

MerkleHash TreeFrontier::root() const { return joinFromRight(edge_); }
