#pragma once

// RFC 6962 section 2.1 written as its recursive definitions, to hold the
// O(log n) tree code and the RFC 9162 verifiers against.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "log/merkle.h"

namespace model {

// The largest power of two smaller than n (n >= 2).
inline std::uint64_t split(std::uint64_t n) { return std::bit_floor(n - 1); }

// MTH(D[n]).
inline MerkleHash root(std::span<const MerkleHash> leaves) {
  if (leaves.empty()) return emptyTreeRoot();
  if (leaves.size() == 1) return leaves[0];
  const std::size_t k = split(leaves.size());
  return nodeHash(root(leaves.first(k)), root(leaves.subspan(k)));
}

// PATH(m, D[n]).
inline std::vector<MerkleHash> path(std::uint64_t m, std::span<const MerkleHash> leaves) {
  if (leaves.size() <= 1) return {};
  const std::size_t k = split(leaves.size());
  std::vector<MerkleHash> result =
      m < k ? path(m, leaves.first(k)) : path(m - k, leaves.subspan(k));
  result.push_back(m < k ? root(leaves.subspan(k)) : root(leaves.first(k)));
  return result;
}

// SUBPROOF(m, D[n], b).
inline std::vector<MerkleHash> subproof(std::uint64_t m, std::span<const MerkleHash> leaves,
                                        bool b) {
  if (m == leaves.size()) return b ? std::vector<MerkleHash>{} : std::vector{root(leaves)};
  const std::size_t k = split(leaves.size());
  std::vector<MerkleHash> result =
      m <= k ? subproof(m, leaves.first(k), b) : subproof(m - k, leaves.subspan(k), false);
  result.push_back(m <= k ? root(leaves.subspan(k)) : root(leaves.first(k)));
  return result;
}

// How many hashes PATH(m, D[n]) holds, for any n.
inline std::size_t pathLength(std::uint64_t m, std::uint64_t n) {
  std::size_t length = 0;
  while (n > 1) {
    const std::uint64_t k = split(n);
    if (m < k) {
      n = k;
    } else {
      m -= k;
      n -= k;
    }
    ++length;
  }
  return length;
}

// How many hashes SUBPROOF(m, D[n], true) holds, for 0 < m < n.
inline std::size_t subproofLength(std::uint64_t m, std::uint64_t n) {
  std::size_t length = 0;
  bool b = true;
  while (m != n) {
    const std::uint64_t k = split(n);
    if (m <= k) {
      n = k;
    } else {
      m -= k;
      n -= k;
      b = false;
    }
    ++length;
  }
  return length + (b ? 0 : 1);
}

// The root that `proof` (of exactly pathLength(m, n) hashes) gives `leaf` at
// index m of n, read innermost hash first as PATH lists them.
inline MerkleHash rootFromPath(const MerkleHash& leaf, std::uint64_t m, std::uint64_t n,
                               std::span<const MerkleHash> proof, std::size_t& used) {
  if (n == 1) return leaf;
  const std::uint64_t k = split(n);
  if (m < k) {
    const MerkleHash inner = rootFromPath(leaf, m, k, proof, used);
    return nodeHash(inner, proof[used++]);
  }
  const MerkleHash inner = rootFromPath(leaf, m - k, n - k, proof, used);
  return nodeHash(proof[used++], inner);
}

struct Roots {
  MerkleHash oldRoot;
  MerkleHash newRoot;
};

// The old and new roots that `proof` (of exactly subproofLength(m, n) hashes)
// stands for; `oldRoot` is the verifier's own when the old tree is a
// complete subtree that the proof leaves out.
inline Roots rootsFromSubproof(std::uint64_t m, std::uint64_t n, bool b, const MerkleHash& oldRoot,
                               std::span<const MerkleHash> proof, std::size_t& used) {
  if (m == n) {
    if (b) return {oldRoot, oldRoot};
    const MerkleHash& whole = proof[used++];
    return {whole, whole};
  }
  const std::uint64_t k = split(n);
  if (m <= k) {
    const Roots inner = rootsFromSubproof(m, k, b, oldRoot, proof, used);
    return {inner.oldRoot, nodeHash(inner.newRoot, proof[used++])};
  }
  const Roots inner = rootsFromSubproof(m - k, n - k, false, oldRoot, proof, used);
  const MerkleHash& left = proof[used++];
  return {nodeHash(left, inner.oldRoot), nodeHash(left, inner.newRoot)};
}

}  // namespace model
