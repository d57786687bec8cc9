#pragma once

// The log's HTTP/1.1 service: its limits and how it runs (serve/session.cc
// has a connection's course, serve/routes.cc what each path answers). One
// thread runs every connection; registrations wait in the sequencer's queue
// and proofs on a reader thread, so no connection holds a thread while it waits.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "http/connection.h"
#include "http/listener.h"
#include "serve/metrics.h"
#include "serve/page.h"
#include "serve/proofs.h"
#include "serve/sequencer.h"

// The log's own limits on its connections.
inline constexpr ConnectionLimits serviceLimits{.maxConnections = 1024,
                                                .headerBytes = 8 * 1024,
                                                .bodyBytes = 1024,
                                                .idleConnection = std::chrono::seconds(30),
                                                .readRequest = std::chrono::seconds(10),
                                                .writeResponse = std::chrono::seconds(10)};

// What a stop does before the service ends: `run`, on a thread of its own
// while the service still answers; a second stop signal calls `cut`, which
// makes `run` return at once.
struct Finishing {
  std::function<void()> run;
  std::function<void()> cut;
};

// Serves until SIGTERM or SIGINT, then runs `finishing` (if any), then stops
// accepting, answers what is in flight and returns. `ready` is told the
// bound address once it listens; a stop signal held since the command's
// start (holdStopSignals) ends it there instead, unready. `pageFacts`
// describe the log on its page (the checkpoint is filled in per request).
// `metrics`, if any, count the answers and connections.
std::expected<void, std::string> runService(const ListenAddress& address, Sequencer& sequencer,
                                            ProofReader& proofs, const ConnectionLimits& limits,
                                            PageFacts pageFacts,
                                            const std::function<void(const ListenAddress&)>& ready,
                                            CollectMetrics* metrics = nullptr,
                                            Finishing finishing = {});

// The same for a copy of a log (a mirror's database): the page, /checkpoint,
// proofs and tiles, all read from the database; registrations get 503.
std::expected<void, std::string> runReadOnlyService(
    const ListenAddress& address, ProofReader& proofs, const ConnectionLimits& limits,
    PageFacts pageFacts, const std::function<void(const ListenAddress&)>& ready,
    ServiceCounting* metrics = nullptr);
