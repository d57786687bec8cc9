#pragma once

// The log's hash tiles for a tree of `treeSize` leaves, fetched once each,
// as the complete-subtree hashes the tree functions read.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/merkle.h"
#include "log/tile_format.h"
#include "mirror/log_source.h"
#include "mirror/mirror_problem.h"

class RemoteTiles final : public StoredNodes {
 public:
  RemoteTiles(LogSource& source, std::uint64_t treeSize) : source_(source), size_(treeSize) {}

  std::expected<MerkleHash, std::string> node(int level, std::uint64_t index) override;

  // What made the last node() fail.
  const MirrorProblem& problem() const { return problem_; }

  std::expected<MerkleHash, MirrorProblem> nodeOrProblem(int level, std::uint64_t index);

  std::string tilePathFor(int tileLevel, std::uint64_t index) const;

  // Level-0 tiles are one per 256 entries: those wholly behind `leaf` are
  // dropped, so the cache stays a few tiles deep. A proof that still needs
  // one fetches it again.
  void forgetLeafTilesBefore(std::uint64_t leaf);

 private:
  TileRequest tileAt(int tileLevel, std::uint64_t index) const;
  std::expected<const std::vector<MerkleHash>*, MirrorProblem> tile(int tileLevel,
                                                                    std::uint64_t index);

  LogSource& source_;
  const std::uint64_t size_;
  std::map<std::pair<int, std::uint64_t>, std::vector<MerkleHash>> tiles_;
  MirrorProblem problem_;
};
