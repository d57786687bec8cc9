#pragma once

// The HTTP/1.1 service: routes, limits and timeouts. One thread runs every
// connection; registrations wait in the sequencer's queue and proofs on a
// reader thread, so no connection holds a thread while it waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/listener.h"
#include "serve/metrics.h"
#include "serve/page.h"
#include "serve/proofs.h"
#include "serve/sequencer.h"

struct ServiceLimits {
  std::size_t maxConnections = 1024;
  std::size_t headerBytes = 8 * 1024;
  std::size_t bodyBytes = 1024;
  // How long a connection may wait for its next request, and how long a
  // request may take to arrive in full once its first bytes are in.
  std::chrono::seconds idleConnection{30};
  std::chrono::seconds readRequest{10};
  std::chrono::seconds writeResponse{10};
};

// Serves until SIGTERM or SIGINT, then stops accepting, answers what is in
// flight and returns. `ready` is told the bound address once it listens.
// `pageFacts` describe the log on its page (the checkpoint is filled in per request).
// `metrics`, if any, count the answers and connections.
std::expected<void, std::string> runService(const ListenAddress& address, Sequencer& sequencer,
                                            ProofReader& proofs, const ServiceLimits& limits,
                                            PageFacts pageFacts,
                                            const std::function<void(const ListenAddress&)>& ready,
                                            CollectMetrics* metrics = nullptr);

// The same for a copy of a log (a mirror's database): the page, /checkpoint,
// proofs and tiles, all read from the database; registrations get 503.
std::expected<void, std::string> runReadOnlyService(
    const ListenAddress& address, ProofReader& proofs, const ServiceLimits& limits,
    PageFacts pageFacts, const std::function<void(const ListenAddress&)>& ready);
