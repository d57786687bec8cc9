#pragma once

// The metrics listener: GET /metrics on an address of its own, apart from
// the public service, on its own thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serve/metrics.h"
#include "serve/service.h"

class MetricsListener {
 public:
  // `scrape` makes the text for one GET /metrics; it runs on the listener's thread.
  static std::expected<std::unique_ptr<MetricsListener>, std::string> start(
      const ListenAddress& address, std::function<std::string()> scrape);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  const ListenAddress& bound() const;

 private:
  struct State;
  explicit MetricsListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The address of --metrics: none when the option is absent or empty (a unit
// passes an empty variable so), an error when it is not HOST:PORT.
std::expected<std::optional<ListenAddress>, std::string> metricsAddress(const std::string* given);

// The database's bytes (with its write-ahead log) and the free bytes of its file system.
std::expected<CollectMetrics::Storage, std::string> sampleStorage(const std::string& db);
