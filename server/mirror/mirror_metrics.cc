/*
 * Keeps one registry of gauges and a step counter, fed from two sides. stepped() turns the result
 * of a finished step into an outcome label, times and a log size, which servedSize() works out;
 * render() takes the copy's size from the scrape, sets that last gauge and writes the registry out
 * as text. The listener calls render() through a reference, so the metrics must outlive it.
 */
#include "mirror/mirror_metrics.h"

#include "cli/output.h"
#include "mirror/checkpoints.h"
#include "mirror/copy_metrics.h"
#include "serve/process_metrics.h"
#include "store/store.h"

namespace {

double unixSeconds(MirrorMetrics::Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

// The gauges are references handed out by registry_, so registry_ has to stay declared before them
// in the class: members are built in that order.
MirrorMetrics::MirrorMetrics(std::chrono::seconds interval, Clock::time_point started)
    : copySize_(registry_.gauge("tq_collect_mirror_copy_entries",
                                "Entries in the copy's newest checkpoint.")),
      logSize_(registry_.gauge("tq_collect_mirror_log_entries",
                               "Entries in the log's newest checkpoint that a step verified "
                               "(0: none yet).")),
      lastStep_(registry_.gauge("tq_collect_mirror_last_step_timestamp_seconds",
                                "Unix time the last step ended (at first: the start).")),
      lastSuccess_(registry_.gauge(
          "tq_collect_mirror_last_success_timestamp_seconds",
          "Unix time the last step ended caught up with the log (at first: the start).")),
      steps_(registry_.labelledCounter(
          "tq_collect_mirror_steps_total",
          "Steps by how they ended: caught_up (the copy holds the log's checkpoint), "
          "unavailable (the log could not be read or checked now), lied (what the log's key "
          "signed contradicts itself; the mirror then steps no more).",
          "outcome")) {
  registry_
      .gauge("tq_collect_mirror_interval_seconds",
             "Seconds between the end of a step and the next.")
      .set(static_cast<double>(interval.count()));
  // Asking for a label makes its series, so all three outcomes show 0 before the first step.
  for (const char* outcome : {"caught_up", "unavailable", "lied"}) steps_.at(outcome);
  lastStep_.set(unixSeconds(started));
  lastSuccess_.set(unixSeconds(started));
  addProcessMetrics(registry_);
}

void MirrorMetrics::stepped(const std::expected<MirrorStep, MirrorProblem>& step,
                            const NoteVerifier& log, Clock::time_point at) {
  const char* outcome = "caught_up";
  if (!step) {
    if (step.error().kind == MirrorProblem::Kind::lying)
      outcome = "lied";
    else if (step.error().kind == MirrorProblem::Kind::unavailable)
      outcome = "unavailable";
    else
      return;
  }
  // Without a size the gauge keeps its last value: a step that fails before any checkpoint
  // verifies does not put it back to 0.
  if (const auto size = servedSize(step, log)) logSize_.set(static_cast<double>(*size));
  steps_.at(outcome).add();
  lastStep_.set(unixSeconds(at));
  if (step) lastSuccess_.set(unixSeconds(at));
}

std::string MirrorMetrics::render(std::uint64_t copySize) {
  // Held from setting the size to writing it out, or one scrape could show the size another has
  // just set.
  const std::lock_guard lock(renderMutex_);
  copySize_.set(static_cast<double>(copySize));
  return registry_.render();
}

std::optional<std::uint64_t> servedSize(const std::expected<MirrorStep, MirrorProblem>& step,
                                        const NoteVerifier& log) {
  if (step) return step->to;
  if (step.error().theirCheckpoint.empty()) return std::nullopt;
  const auto opened = openCheckpointNote(step.error().theirCheckpoint, log, true);
  if (!opened) return std::nullopt;
  return opened->checkpoint.size;
}

std::expected<std::unique_ptr<MetricsListener>, std::string> listenForMirrorScrapes(
    const ListenAddress& address, MirrorMetrics& metrics, const std::string& db) {
  return listenWithCopySize(address, db,
                            [&metrics](std::uint64_t size) { return metrics.render(size); });
}
