/*
 * Counts the witness's replies and renders them with the newest cosigned size of each trusted log.
 * Replies are counted as they happen, while sizes are read from the database when a scrape asks
 * for them, over a store connection that the scrape handler keeps open.
 */
#include "witness/witness_metrics.h"

#include "cli/output.h"
#include "serve/process_metrics.h"
#include "witness/witness_store.h"

// The counters and the gauge are references obtained from registry_, which must therefore stay
// declared before them: members are initialised in the order of declaration.
WitnessMetrics::WitnessMetrics()
    : responses_(registry_.labelledCounter(
          "tq_collect_witness_http_responses_total",
          "HTTP responses sent, by status code (409s telling a log catching up its size apart).",
          "code")),
      sizesTold_(registry_.counter(
          "tq_collect_witness_sizes_told_total",
          "409 responses telling a log catching up (one that restarted) the size it holds "
          "for it: no refusal.")),
      cosigned_(registry_.labelledGauge(
          "tq_collect_witness_cosigned_entries",
          "Entries in the newest checkpoint cosigned for each log, by its origin (0: none yet).",
          "origin")) {
  addProcessMetrics(registry_);
}

void WitnessMetrics::answered(unsigned status) { responses_.at(std::to_string(status)).add(); }

void WitnessMetrics::toldSize() { sizesTold_.add(); }

std::string WitnessMetrics::render(const std::map<std::string, std::uint64_t>& cosigned) {
  // Setting the sizes and rendering them is one step, so that scrapes running together do not mix
  // their sizes.
  const std::lock_guard lock(renderMutex_);
  for (const auto& [origin, size] : cosigned) cosigned_.at(origin).set(static_cast<double>(size));
  return registry_.render();
}

std::expected<std::unique_ptr<MetricsListener>, std::string> listenForWitnessScrapes(
    const ListenAddress& address, WitnessMetrics& metrics, const std::string& db,
    const TrustedLogs& logs) {
  auto opened = WitnessStore::open(db);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<WitnessStore> store = std::move(*opened);
  // Runs for a scrape, holding metrics and logs by reference: both must outlive the listener. The
  // shared store lives as long as the handler does.
  auto listener = MetricsListener::start(address, [&metrics, &logs, store] {
    std::map<std::string, std::uint64_t> cosigned;
    for (const auto& [origin, keys] : logs) {
      const auto latest = store->latest(origin);
      if (!latest) {
        complain(latest.error());  // the size shown last stays
        continue;
      }
      cosigned[origin] = *latest ? (*latest)->size : 0;
    }
    return metrics.render(cosigned);
  });
  if (listener)
    complain("metryki na " + (*listener)->bound().host + ":" +
             std::to_string((*listener)->bound().port) + "/metrics");
  return listener;
}
