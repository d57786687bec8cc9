#pragma once

// The log's side of C2SP tlog-witness: sends a checkpoint with its
// consistency proof to one witness and returns the witness's cosignatures,
// verified under its key, or the size the witness is at (its 409 reply).
// Over libcurl, one reused connection per witness, with a deadline per call
// that another thread can cut short.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/add_checkpoint.h"
#include "log/cosignature.h"

struct WitnessEndpoint {
  std::string url;  // the submission prefix; "/add-checkpoint" is appended to it
  CosignatureVerifier verifier;
};

// "<verifier key>@<URL>", as given on a command line.
std::expected<WitnessEndpoint, std::string> parseWitnessEndpoint(std::string_view text);

// The witness cosigned: the first line of its reply that is its own valid
// cosignature of the checkpoint sent. Every other line of the reply (more of
// its own, another key's, one that does not verify or is no signature) is
// dropped: a note carries one line per witness.
struct WitnessCosigned {
  Cosignature cosignature;
  std::size_t dropped = 0;  // lines of the reply not taken
};
// The witness holds another size for the log: send again from this one.
struct WitnessAtSize {
  std::uint64_t size = 0;
};
using WitnessAnswer = std::variant<WitnessCosigned, WitnessAtSize>;

// What went wrong with a call, for the log's metrics and its journal lines,
// which say each kind once until the witness cosigns again.
enum class WitnessFailureKind {
  timeout,     // no whole answer within the timeout
  network,     // no connection, TLS refused, the connection lost
  httpClient,  // a 4xx other than a 409 with a size
  httpServer,  // a 5xx
  httpOther,   // any other status: a redirect, an informational one
  badReply,    // a reply of no use: no cosignature of its own, a size that is no number, too large
  refused,     // a size the log cannot send from: larger than its own, or ever other ones
  clock,       // a cosignature whose time the witness's clock got wrong (WitnessTimes)
  local,       // the log's own fault (its database), not the witness's
};
inline constexpr WitnessFailureKind allWitnessFailureKinds[] = {
    WitnessFailureKind::timeout,    WitnessFailureKind::network,   WitnessFailureKind::httpClient,
    WitnessFailureKind::httpServer, WitnessFailureKind::httpOther, WitnessFailureKind::badReply,
    WitnessFailureKind::refused,    WitnessFailureKind::clock,     WitnessFailureKind::local};
// The kind's label value: "timeout", "network", "http_4xx", ...
std::string_view witnessFailureKindName(WitnessFailureKind kind);

struct WitnessFailure {
  long status = 0;  // the HTTP status, 0 when none came (no connection, timeout)
  std::string description;
  std::size_t dropped = 0;  // lines of a 200 reply, none of them its cosignature
  WitnessFailureKind kind = WitnessFailureKind::network;
};

// The answer read from one HTTP reply to a request for `checkpointNote`.
std::expected<WitnessAnswer, WitnessFailure> interpretWitnessReply(
    long status, std::string_view contentType, std::string_view body,
    std::string_view checkpointNote, const CosignatureVerifier& verifier);

class WitnessClient {
 public:
  WitnessClient(WitnessEndpoint endpoint, std::chrono::milliseconds timeout);
  ~WitnessClient();
  WitnessClient(WitnessClient&&) noexcept;
  WitnessClient& operator=(WitnessClient&&) noexcept;

  // One add-checkpoint call, within the timeout. Not for two threads at once.
  std::expected<WitnessAnswer, WitnessFailure> addCheckpoint(const AddCheckpointRequest& request);

  // Ends the call under way, and fails every later one, at once; safe from
  // any thread, so a stopping log need not wait out a silent witness.
  void interrupt();

  const WitnessEndpoint& endpoint() const { return endpoint_; }

 private:
  struct Connection;
  WitnessEndpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Connection> connection_;
};
