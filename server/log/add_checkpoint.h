#pragma once

// The witness's side of C2SP tlog-witness: the add-checkpoint request and
// the decision on it, kept free of sockets and storage so that every answer
// can be tested from a request and the state the witness keeps.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"

// A client must not send more proof lines than this.
constexpr std::size_t maxConsistencyProofLines = 63;

struct AddCheckpointRequest {
  std::uint64_t oldSize = 0;
  std::vector<MerkleHash> proof;  // from oldSize to the checkpoint's size
  std::string checkpointNote;     // the signed checkpoint, verbatim
};

// "old <size>\n" + one base64 hash per line + "\n" + the checkpoint note.
std::string formatAddCheckpointBody(const AddCheckpointRequest& request);
std::expected<AddCheckpointRequest, std::string> parseAddCheckpointBody(std::string_view body);

// The logs the witness cosigns for: origin -> the keys trusted for it.
using TrustedLogs = std::map<std::string, std::vector<NoteVerifier>, std::less<>>;

// What the witness last cosigned for one origin.
struct WitnessedTree {
  std::uint64_t size = 0;
  MerkleHash root{};
  bool operator==(const WitnessedTree&) const = default;
};

// An HTTP status the witness answers with instead of a cosignature, and why.
struct Refusal {
  unsigned status = 400;
  std::string reason;
  // For a 409 on the old size: the size to tell the client (text/x.tlog.size).
  std::optional<std::uint64_t> witnessSize;
};

// A request whose checkpoint a trusted key signed.
struct SignedSubmission {
  AddCheckpointRequest request;
  Checkpoint checkpoint;
  std::string checkpointText;  // the note's text, which a cosignature signs
};

// The checks that need no stored state, in this order: a malformed body
// (400), an origin the witness does not know (404), no trusted signature
// that verifies (403), an old size above the checkpoint's (400).
std::expected<SignedSubmission, Refusal> authenticateSubmission(std::string_view body,
                                                                const TrustedLogs& logs);

// The checks against the origin's stored tree (nothing when the witness
// never cosigned for it): an old size other than the stored one (409 with
// the stored size), the same size with another root (409), a consistency
// proof that fails (422). On success, the tree to store before answering.
std::expected<WitnessedTree, Refusal> judgeSubmission(const SignedSubmission& submission,
                                                      const std::optional<WitnessedTree>& stored);
