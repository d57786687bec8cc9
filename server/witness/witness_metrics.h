#pragma once

// What `witness --metrics` shows on GET /metrics: for each log it trusts
// (label: the log's origin), the size of the newest checkpoint it cosigned,
// read from its database at each scrape; its answers by status code; and
// apart from them the 409s that only tell a log catching up (after its
// restart) the size to send from, which refuse nothing.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "log/add_checkpoint.h"
#include "serve/metrics.h"
#include "serve/metrics_service.h"

class WitnessMetrics {
 public:
  WitnessMetrics();

  void answered(unsigned status);  // any thread
  void toldSize();                 // any thread
  // `cosigned`: origin -> the newest size cosigned for it (0: none yet).
  std::string render(const std::map<std::string, std::uint64_t>& cosigned);

 private:
  MetricsRegistry registry_;
  LabelledCounter& responses_;
  Counter& sizesTold_;
  LabelledGauge& cosigned_;
  std::mutex renderMutex_;
};

// GET /metrics on `address`; the sizes are read from `db` on a connection
// of the listener's own.
std::expected<std::unique_ptr<MetricsListener>, std::string> listenForWitnessScrapes(
    const ListenAddress& address, WitnessMetrics& metrics, const std::string& db,
    const TrustedLogs& logs);
