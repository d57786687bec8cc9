#pragma once

// What `serve --read-only --metrics` shows on GET /metrics: the entries in
// the copy's newest checkpoint (read at each scrape, so it follows the
// mirror), the answers by status code, their times and the open connections.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "serve/metrics.h"
#include "serve/metrics_service.h"

class CopyMetrics : public ServiceCounting {
 public:
  CopyMetrics();

  void answered(unsigned status, Seconds sinceRead) override;
  void connectionOpened() override { openConnections_.add(1); }
  void connectionClosed() override { openConnections_.add(-1); }

  std::string render(std::uint64_t copySize);

 private:
  MetricsRegistry registry_;
  Gauge& copySize_;
  LabelledCounter& responses_;
  Histogram& answerSeconds_;
  Gauge& openConnections_;
  std::mutex renderMutex_;  // one scrape's gauges at a time
};

// Serves scrapes on `address`, each `render` of the size of the copy in `db`
// (opened read-only) as its newest checkpoint says: the mirror's and the
// read-only copy's metrics alike.
std::expected<std::unique_ptr<MetricsListener>, std::string> listenWithCopySize(
    const ListenAddress& address, const std::string& db,
    std::function<std::string(std::uint64_t copySize)> render);

// GET /metrics on `address`, the copy's size read from `db` on a read-only
// connection of the listener's own.
std::expected<std::unique_ptr<MetricsListener>, std::string> listenForCopyScrapes(
    const ListenAddress& address, CopyMetrics& metrics, const std::string& db);
