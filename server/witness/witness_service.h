#pragma once

// The witness's HTTP service: POST /add-checkpoint, answered from the
// request, the store and the witness key. A few threads serve connections;
// one request at a time checks, stores and cosigns.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "http/listener.h"
#include "log/add_checkpoint.h"
#include "log/cosignature.h"
#include "witness/witness_store.h"

struct WitnessReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  // A 409 that tells a log catching up (it sent a checkpoint no smaller than
  // the one the witness holds, from another old size, as a log does after a
  // restart) the size to send from: the log is not refused anything.
  bool sizeTold = false;
};

// One add-checkpoint request, start to end: the checks, the update of the
// store (committed before the reply) and the cosignature at `now` (POSIX
// seconds), or at the latest time given for the log before when `now` is earlier.
WitnessReply answerAddCheckpoint(std::string_view body, const TrustedLogs& logs,
                                 WitnessStore& store, const Cosigner& cosigner, std::uint64_t now);

// The same in two halves: what needs no stored state (parsing, signatures),
// which requests may do side by side, and the rest, which they take in turn.
std::expected<SignedSubmission, WitnessReply> authenticateRequest(std::string_view body,
                                                                  const TrustedLogs& logs);
WitnessReply answerSubmission(const SignedSubmission& submission, WitnessStore& store,
                              const Cosigner& cosigner, std::uint64_t now);

// Serves until SIGTERM or SIGINT. `ready` is told the bound address;
// `answered`, if any, each answer, on the serving threads.
std::expected<void, std::string> runWitnessService(
    const ListenAddress& address, WitnessStore& store, const TrustedLogs& logs,
    const Cosigner& cosigner, const std::function<void(const ListenAddress&)>& ready,
    const std::function<void(const WitnessReply&)>& answered = {});
