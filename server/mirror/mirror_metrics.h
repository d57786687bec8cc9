#pragma once

// What `mirror --interval ... --metrics` shows on GET /metrics: the copy's
// size (read from the copy at each scrape, so a long step shows its
// progress), the size of the log's newest checkpoint a step verified, when
// the last step ended and when one last caught up, and the steps by outcome.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/note.h"
#include "mirror/mirror.h"
#include "serve/metrics.h"
#include "serve/metrics_service.h"

class MirrorMetrics {
 public:
  using Clock = std::chrono::system_clock;
  // Until a step catches up, the last success is the start.
  MirrorMetrics(std::chrono::seconds interval, Clock::time_point started);

  // A step ended at `at`; `log` is the log's key, which the size of the
  // checkpoint it served must verify under to be shown. A step stopped or
  // failed on this machine's side counts for nothing.
  void stepped(const std::expected<MirrorStep, MirrorProblem>& step, const NoteVerifier& log,
               Clock::time_point at);

  std::string render(std::uint64_t copySize);

 private:
  MetricsRegistry registry_;
  Gauge& copySize_;
  Gauge& logSize_;
  Gauge& lastStep_;
  Gauge& lastSuccess_;
  LabelledCounter& steps_;
  std::mutex renderMutex_;  // one scrape's gauges at a time
};

// The log's size as a step saw it: the copy's new size once caught up;
// otherwise the checkpoint the log served, if it verifies under `log`.
std::optional<std::uint64_t> servedSize(const std::expected<MirrorStep, MirrorProblem>& step,
                                        const NoteVerifier& log);

// GET /metrics on `address`, the copy's size read from `db` on a read-only
// connection of the listener's own.
std::expected<std::unique_ptr<MetricsListener>, std::string> listenForMirrorScrapes(
    const ListenAddress& address, MirrorMetrics& metrics, const std::string& db);
