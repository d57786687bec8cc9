/*
 * Counts a read-only copy's HTTP answers and connections, and serves them with the copy's size to
 * scrapes. Answers and connection changes update the registry as they happen. The size is instead
 * read from the store when a scrape arrives and passed to a render callback, which sets the gauge
 * just before the text is made.
 */
#include "mirror/copy_metrics.h"

#include "cli/output.h"
#include "serve/process_metrics.h"
#include "store/store.h"

// The metric references point into registry_, so it must stay declared before them in the class.
CopyMetrics::CopyMetrics()
    : copySize_(registry_.gauge("tq_collect_copy_entries",
                                "Entries in the newest checkpoint of the copy served.")),
      responses_(registry_.labelledCounter("tq_collect_copy_http_responses_total",
                                           "HTTP responses sent, by status code.", "code")),
      answerSeconds_(registry_.histogram("tq_collect_copy_request_duration_seconds",
                                         "Time from a request read in full to its answer.",
                                         requestSecondBounds)),
      openConnections_(
          registry_.gauge("tq_collect_copy_open_connections", "Client connections open now.")) {
  addProcessMetrics(registry_);
}

void CopyMetrics::answered(unsigned status, Seconds sinceRead) {
  responses_.at(std::to_string(status)).add();
  answerSeconds_.observe(sinceRead.count());
}

// Setting the gauge and rendering share one lock, so a concurrent scrape cannot replace this one's
// size in between.
std::string CopyMetrics::render(std::uint64_t copySize) {
  const std::lock_guard lock(renderMutex_);
  copySize_.set(static_cast<double>(copySize));
  return registry_.render();
}

std::expected<std::unique_ptr<MetricsListener>, std::string> listenWithCopySize(
    const ListenAddress& address, const std::string& db,
    std::function<std::string(std::uint64_t copySize)> render) {
  auto opened = Store::open(db, Store::Mode::readOnly);
  if (!opened) return std::unexpected(opened.error());
  // Shared ownership keeps the lambda below copyable, and the store open as long as the lambda
  // exists.
  std::shared_ptr<Store> copy = std::move(*opened);
  auto listener = MetricsListener::start(address, [render = std::move(render), copy] {
    std::uint64_t size = 0;
    // A failed read is reported but the scrape is still answered, with size 0, the same value as
    // for a copy without a checkpoint.
    if (const auto latest = copy->latestCheckpoint(); !latest)
      complain(latest.error());
    else if (*latest)
      size = (*latest)->size;
    return render(size);
  });
  if (listener)
    complain("metryki na " + (*listener)->bound().host + ":" +
             std::to_string((*listener)->bound().port) + "/metrics");
  return listener;
}

std::expected<std::unique_ptr<MetricsListener>, std::string> listenForCopyScrapes(
    const ListenAddress& address, CopyMetrics& metrics, const std::string& db) {
  // metrics is held by reference, so it must outlive the returned listener.
  return listenWithCopySize(address, db,
                            [&metrics](std::uint64_t size) { return metrics.render(size); });
}
