#pragma once

// How a mirror step fails, and how its parts say so.

#include <string>
#include <utility>

#include "log/base64.h"
#include "log/merkle.h"

// Why a step stopped. Only a contradiction between things the log's key
// signed makes the log `lying` (two signed trees of which neither extends
// the other, signed receipts that do not make a signed checkpoint's tree, a
// checksum in two signed receipts), and the step says what shows it.
// Anything unsigned that does not check out (a tile, a bundle, a signature
// that does not verify, too few cosignatures, a timeout) could be a proxy's
// or the network's doing: the log is `unavailable` (or unverifiable) for now.
// Otherwise the copy could not be kept (`local`), or a stop was asked for
// (`stopped`: the copy is left at its last committed part).
struct MirrorProblem {
  enum class Kind { lying, unavailable, local, stopped };
  Kind kind = Kind::unavailable;
  std::string message;
  std::string ownCheckpoint;    // the copy's newest checkpoint, signed
  std::string theirCheckpoint;  // what the log served, verbatim
  std::string detail;           // the failing proof or item
};

inline MirrorProblem lying(std::string message, std::string detail = {}) {
  return {MirrorProblem::Kind::lying, std::move(message), {}, {}, std::move(detail)};
}

inline MirrorProblem unavailable(std::string message) {
  return {MirrorProblem::Kind::unavailable, std::move(message), {}, {}, {}};
}

inline MirrorProblem local(std::string message) {
  return {MirrorProblem::Kind::local, std::move(message), {}, {}, {}};
}

// A hash as a problem's detail shows it.
inline std::string hashText(const MerkleHash& hash) { return base64Encode(hash); }
