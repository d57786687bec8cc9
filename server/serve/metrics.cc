/*
 * Keeps a service's counters, gauges and histograms and writes them out as Prometheus text.
 * CollectMetrics registers its metrics with a MetricsRegistry on construction and holds on to
 * references or pointers to them. Threads that serve requests or call witnesses then update those
 * metrics directly, through atomics or a short lock, without going through the registry. A scrape
 * enters at CollectMetrics::render, which copies the caller's storage figures into gauges and has
 * the registry run each family's render function in the order of registration. Registering takes
 * no lock, so it has to be over before other threads render.
 */
#include "serve/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "serve/process_metrics.h"

namespace {

// Help text needs only the backslash and the line break escaped; a raw line break would end the
// HELP line early. Quotes stay as they are, unlike in escapeLabelValue.
std::string escapeHelp(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// `labels` is either empty or a finished set with its braces, such as {code="200"}. Nothing is
// escaped here, so the caller has to have done it.
void sampleLine(std::string& out, std::string_view name, std::string_view labels,
                std::string_view value) {
  out.append(name);
  out.append(labels);
  out += ' ';
  out.append(value);
  out += '\n';
}

// The shared_ptr<void> still destroys the metric as its real type, so one vector can own metrics
// of different kinds. When that vector grows only the pointers move, so the returned reference
// holds for as long as `owned` keeps the metric.
template <typename Metric>
Metric& keep(std::vector<std::shared_ptr<void>>& owned, std::shared_ptr<Metric> metric) {
  Metric& kept = *metric;
  owned.push_back(std::move(metric));
  return kept;
}

}  // namespace

// NaN and the infinities are spelled out first, because std::to_chars would write them as "nan"
// and "inf".
std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals in the usual range, so bucket bounds read as people write them ("0.0005").
  const double size = std::fabs(value);
  // Zero is named apart because it lies below 1e-6. Without the fixed format 0.0005 would come out
  // as "5e-04", the shorter form; from 1e15 on that form is wanted, and 1e15 gives "1e+15". The
  // range also keeps fixed output short: at most some 25 characters, so 32 are enough and the
  // error code needs no check.
  const bool plain = size == 0 || (size >= 1e-6 && size < 1e15);
  char text[32];
  const auto end =
      plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr
            : std::to_chars(text, text + sizeof text, value).ptr;
  // std::to_chars writes no terminating zero, so the string is cut at the end pointer.
  return std::string(text, end);
}

// A label value stands between double quotes, so a quote inside it is escaped too: a"b becomes
// a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The mutex guards the map, not the counts. Counters sit behind unique_ptr and are never erased,
// so the reference stays good after the lock is released and can be kept and added to without it.
Counter& LabelledCounter::at(std::vector<std::string> labelValues) {
  const std::lock_guard lock(mutex_);
  auto found = counters_.find(labelValues);
  // The key is moved only when it is missing; a new counter starts at 0 and shows up in the next
  // values().
  if (found == counters_.end())
    found = counters_.emplace(std::move(labelValues), std::make_unique<Counter>()).first;
  return *found->second;
}

// Copies the counts so that the caller can format them without holding up at(). The map's order
// makes the samples come out sorted by label values in each scrape.
std::map<std::vector<std::string>, std::uint64_t> LabelledCounter::values() const {
  const std::lock_guard lock(mutex_);
  std::map<std::vector<std::string>, std::uint64_t> values;
  for (const auto& [label, counter] : counters_) values.emplace(label, counter->value());
  return values;
}

// The map's std::less<> allows the lookup by string_view, so a string is built only for a label
// value seen for the first time. As with LabelledCounter, the reference outlives the lock.
Gauge& LabelledGauge::at(std::string_view labelValue) {
  const std::lock_guard lock(mutex_);
  auto found = gauges_.find(labelValue);
  if (found == gauges_.end())
    found = gauges_.emplace(std::string(labelValue), std::make_unique<Gauge>()).first;
  return *found->second;
}

std::map<std::string, double> LabelledGauge::values() const {
  const std::lock_guard lock(mutex_);
  std::map<std::string, double> values;
  for (const auto& [label, gauge] : gauges_) values.emplace(label, gauge->value());
  return values;
}

// counts_ is sized from bounds_, not from the parameter, which has been moved from by then; this
// relies on bounds_ being declared first. The extra slot is the +Inf bucket.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

// Bounds are inclusive and must ascend for the binary search. With bounds 1, 2, 5 a value of 2
// goes to bucket 1 and a value of 7 to bucket 3, the +Inf one.
void Histogram::observe(double value) {
  // The first bucket whose bound is not below the value; +Inf after the last.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // The search above needs no lock because bounds_ is const; the bucket, sum and count change
  // together under it.
  const std::lock_guard lock(mutex_);
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += value;
  ++count_;
}

// Turns the separate counts into running totals: counts 1, 0, 2, 1 become 1, 1, 3, 4. The last
// total, for +Inf, equals `count`.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot{bounds_, {}, 0, 0};
  const std::lock_guard lock(mutex_);
  std::uint64_t running = 0;
  for (const std::uint64_t count : counts_) snapshot.cumulative.push_back(running += count);
  snapshot.sum = sum_;
  snapshot.count = count_;
  return snapshot;
}

// The lambda's reference binds to the counter owned by owned_, not to the local name, so it
// remains valid after this returns. The other registering methods rely on the same.
Counter& MetricsRegistry::counter(std::string name, std::string help) {
  Counter& counter = keep(owned_, std::make_shared<Counter>());
  families_.push_back({std::move(name), std::move(help),
                       [&counter](const std::string& name, std::string& out) {
                         sampleLine(out, name, "", std::to_string(counter.value()));
                       },
                       "counter"});
  return counter;
}

LabelledCounter& MetricsRegistry::labelledCounter(std::string name, std::string help,
                                                  std::string label) {
  return labelledCounter(std::move(name), std::move(help), std::vector{std::move(label)});
}

// `labels` and the values given to at() are paired by position, so both must use the same order.
LabelledCounter& MetricsRegistry::labelledCounter(std::string name, std::string help,
                                                  std::vector<std::string> labels) {
  LabelledCounter& counters = keep(owned_, std::make_shared<LabelledCounter>());
  families_.push_back(
      {std::move(name), std::move(help),
       [&counters, labels = std::move(labels)](const std::string& name, std::string& out) {
         for (const auto& [values, count] : counters.values()) {
           // Builds the set pair by pair: labels witness, kind with values w1, timeout give
           // {witness="w1",kind="timeout"}. The first pair brings the opening brace, so a family
           // needs at least one label.
           std::string set;
           for (std::size_t i = 0; i < labels.size() && i < values.size(); ++i)
             set +=
                 (set.empty() ? "{" : ",") + labels[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
           sampleLine(out, name, set + "}", std::to_string(count));
         }
       },
       "counter"});
  return counters;
}

Gauge& MetricsRegistry::gauge(std::string name, std::string help) {
  Gauge& gauge = keep(owned_, std::make_shared<Gauge>());
  families_.push_back({std::move(name), std::move(help),
                       [&gauge](const std::string& name, std::string& out) {
                         sampleLine(out, name, "", formatSampleValue(gauge.value()));
                       },
                       "gauge"});
  return gauge;
}

LabelledGauge& MetricsRegistry::labelledGauge(std::string name, std::string help,
                                              std::string label) {
  LabelledGauge& gauges = keep(owned_, std::make_shared<LabelledGauge>());
  families_.push_back(
      {std::move(name), std::move(help),
       [&gauges, label = std::move(label)](const std::string& name, std::string& out) {
         for (const auto& [value, gauge] : gauges.values())
           sampleLine(out, name, "{" + label + "=\"" + escapeLabelValue(value) + "\"}",
                      formatSampleValue(gauge));
       },
       "gauge"});
  return gauges;
}

Histogram& MetricsRegistry::histogram(std::string name, std::string help,
                                      std::vector<double> bounds) {
  Histogram& histogram = keep(owned_, std::make_shared<Histogram>(std::move(bounds)));
  families_.push_back({std::move(name), std::move(help),
                       [&histogram](const std::string& name, std::string& out) {
                         // One snapshot serves all the lines below, so the +Inf bucket and _count
                         // agree even while other threads observe.
                         const Histogram::Snapshot taken = histogram.snapshot();
                         for (std::size_t i = 0; i < taken.cumulative.size(); ++i) {
                           // `cumulative` is one longer than `bounds`; the index past the last
                           // bound is the +Inf bucket.
                           const std::string bound = i < taken.bounds.size()
                                                         ? formatSampleValue(taken.bounds[i])
                                                         : "+Inf";
                           sampleLine(out, name + "_bucket", "{le=\"" + bound + "\"}",
                                      std::to_string(taken.cumulative[i]));
                         }
                         sampleLine(out, name + "_sum", "", formatSampleValue(taken.sum));
                         sampleLine(out, name + "_count", "", std::to_string(taken.count));
                       },
                       "histogram"});
  return histogram;
}

// `sample` runs on the rendering thread at each render. `type` is stored as a view, so it must
// refer to text that outlives the registry, such as a literal.
void MetricsRegistry::sampled(std::string name, std::string help, std::string_view type,
                              std::function<double()> sample) {
  families_.push_back({std::move(name), std::move(help),
                       [sample = std::move(sample)](const std::string& name, std::string& out) {
                         sampleLine(out, name, "", formatSampleValue(sample()));
                       },
                       type});
}

// HELP and TYPE are written even for a labelled family with no samples yet.
std::string MetricsRegistry::render() const {
  std::string out;
  for (const Family& family : families_) {
    out += "# HELP " + family.name + " " + escapeHelp(family.help) + "\n";
    out += "# TYPE " + family.name + " " + std::string(family.type) + "\n";
    family.render(family.name, out);
  }
  return out;
}

// Ascending, as Histogram::observe needs. Anything slower than 10 seconds is counted only under
// +Inf.
const std::vector<double> requestSecondBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};

namespace {

// Batch sizes rather than times: a batch of 30 entries first counts under le="50".
const std::vector<double> entryBounds{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
const std::vector<double>& secondBounds = requestSecondBounds;

}  // namespace

// registry_ is declared before the references, so it exists when they are bound, and the order of
// these initialisers is the order of the families in a scrape. The pointers for witness metrics
// stay null when no witnesses are given, and the methods that use them check for that.
CollectMetrics::CollectMetrics(std::vector<std::string> witnesses, std::size_t quorum)
    : registrations_(registry_.labelledCounter(
          "tq_collect_registrations_total",
          "Registrations answered with a receipt: kind=\"new\" added an entry to the log, "
          "kind=\"repeated\" got an existing entry's receipt.",
          "kind")),
      responses_(registry_.labelledCounter("tq_collect_http_responses_total",
                                           "HTTP responses sent, by status code.", "code")),
      registrationAnswers_(registry_.labelledCounter(
          "tq_collect_registration_answers_total",
          "Registrations (POST / with a well-formed body) answered, by status code.", "code")),
      batches_(registry_.counter("tq_collect_batches_total",
                                 "Batches of new entries committed to the log.")),
      batchEntries_(registry_.histogram("tq_collect_batch_entries",
                                        "New entries per committed batch.", entryBounds)),
      commitSeconds_(registry_.histogram("tq_collect_commit_duration_seconds",
                                         "Time to commit one batch to the database.",
                                         secondBounds)),
      answerSeconds_(registry_.histogram("tq_collect_request_duration_seconds",
                                         "Time from a request read in full to its answer.",
                                         secondBounds)),
      logSize_(
          registry_.gauge("tq_collect_log_entries", "Entries in the log's newest checkpoint.")),
      databaseBytes_(registry_.gauge("tq_collect_database_size_bytes",
                                     "Size of the database and its write-ahead log.")),
      freeBytes_(registry_.gauge("tq_collect_filesystem_free_bytes",
                                 "Bytes free for the service on the database's file system.")),
      openConnections_(
          registry_.gauge("tq_collect_open_connections", "Client connections open now.")),
      largestWitnessedSize_(registry_.gauge(
          "tq_collect_witness_reported_size_max",
          "The largest log size a witness reports holding above this log's own (0: none). "
          "Nobody signed it: a restored or forked log, or a witness gone wrong.")),
      witnessesReportingLarger_(
          registry_.gauge("tq_collect_witnesses_reporting_larger",
                          "Witnesses that report holding a larger log than this one.")),
      registrationHalted_(registry_.gauge(
          "tq_collect_registration_halted",
          "1 while registrations are refused because too few witnesses are left to make a "
          "quorum.")) {
  // Creates both kinds at 0, so that they are in the first scrape and not only after the first
  // registration.
  registrations_.at("new");
  registrations_.at("repeated");
  // The answers a registration can get, shown from the start so that
  // rate() and increase() see the first 503.
  for (const char* code : {"200", "403", "503"}) registrationAnswers_.at(code);
  if (!witnesses.empty()) {
    cosignedSize_ = &registry_.gauge(
        "tq_collect_cosigned_checkpoint_entries",
        "Entries in the newest checkpoint a quorum of witnesses cosigned (0: none yet).");
    cosignedAt_ = &registry_.gauge(
        "tq_collect_cosigned_checkpoint_timestamp_seconds",
        "Unix time by which the quorum had cosigned that checkpoint: the quorum-th earliest "
        "of its witnesses' cosignature times, on their clocks (0: none yet).");
    publishedAt_ = &registry_.gauge(
        "tq_collect_cosigned_checkpoint_published_timestamp_seconds",
        "Unix time on this log's clock when it published its newest checkpoint that a quorum "
        "cosigned (0: none since the start).");
    // This gauge and the quorum's are set once here and no reference is kept, as their values
    // don't change afterwards.
    registry_.gauge("tq_collect_witnesses", "Witnesses the log sends its checkpoints to.")
        .set(static_cast<double>(witnesses.size()));
    registry_.gauge("tq_collect_witness_quorum", "Witnesses that must cosign a checkpoint.")
        .set(static_cast<double>(quorum));
    witnessUp_ = &registry_.labelledGauge(
        "tq_collect_witness_up",
        "1 when the last call to the witness ended in its cosignature, else 0.", "witness");
    witnessSucceededAt_ = &registry_.labelledGauge(
        "tq_collect_witness_last_success_timestamp_seconds",
        "Unix time on this log's clock of the witness's last cosignature (0: none since the "
        "start).",
        "witness");
    witnessFailures_ = &registry_.labelledCounter(
        "tq_collect_witness_failures_total",
        "Calls to the witness that failed, by kind: timeout, network, http_4xx, http_5xx, "
        "http_other, bad_reply (no cosignature of its own, a size that is no number, too "
        "large), refused (a size the log cannot send from), clock (a cosignature whose time "
        "went back or ran far ahead), local (the log's own fault).",
        std::vector<std::string>{"witness", "kind"});
    witnessLinesDropped_ = &registry_.labelledCounter(
        "tq_collect_witness_lines_dropped_total",
        "Lines of a witness's cosigned replies that the log dropped: all but the first "
        "valid cosignature under the witness's own key, by witness.",
        "witness");
    // Touching each sample creates it at 0, including one failure counter for each pair of witness
    // and kind. A witness that has never been called therefore shows as not up, with no success
    // yet.
    for (const std::string& witness : witnesses) {
      witnessLinesDropped_->at(witness);
      witnessUp_->at(witness);
      witnessSucceededAt_->at(witness);
      for (const WitnessFailureKind kind : allWitnessFailureKinds)
        witnessFailures_->at(
            std::vector<std::string>{witness, std::string(witnessFailureKindName(kind))});
    }
  }
  addProcessMetrics(registry_);
}

namespace {

// Keeps the fraction of a second: 1.5 seconds after the epoch gives 1.5.
double posixSeconds(CollectMetrics::SystemClock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

// A failure sets the witness's gauge to 0 and counts its kind but leaves the time of the last
// success alone, so a scrape still tells how long ago the witness last cosigned.
void CollectMetrics::witnessCalled(const std::string& witness,
                                   std::optional<WitnessFailureKind> failure,
                                   SystemClock::time_point now) {
  // The witness pointers are set together in the constructor, so this check covers the other two
  // used below.
  if (!witnessUp_) return;
  witnessUp_->at(witness).set(failure ? 0 : 1);
  if (failure)
    witnessFailures_
        ->at(std::vector<std::string>{witness, std::string(witnessFailureKindName(*failure))})
        .add();
  else
    witnessSucceededAt_->at(witness).set(posixSeconds(now));
}

// Comparing and setting under one lock keeps a late call from a slower thread from moving the
// time: after sizes 10 and 12, a call with 11 changes nothing. Size 0 is never news, since
// publishedSize_ starts there.
void CollectMetrics::cosignedPublished(std::uint64_t size, SystemClock::time_point now) {
  if (!publishedAt_) return;
  const std::lock_guard lock(publishedMutex_);
  if (size <= publishedSize_) return;
  publishedSize_ = size;
  publishedAt_->set(posixSeconds(now));
}

void CollectMetrics::witnessLinesDropped(const std::string& witness, std::size_t lines) {
  if (witnessLinesDropped_) witnessLinesDropped_->at(witness).add(lines);
}

// A batch of 3 entries adds 3 to the new registrations but 1 to the batches, and is a single
// observation in each histogram.
void CollectMetrics::added(std::size_t entries, Seconds commitTime) {
  registrations_.at("new").add(entries);
  batches_.add();
  batchEntries_.observe(static_cast<double>(entries));
  commitSeconds_.observe(commitTime.count());
}

// A status not created in the constructor gets its counter on its first answer.
void CollectMetrics::registrationAnswered(unsigned status) {
  registrationAnswers_.at(std::to_string(status)).add();
}

void CollectMetrics::repeated(std::size_t requests) { registrations_.at("repeated").add(requests); }

void CollectMetrics::answered(unsigned status, Seconds sinceRead) {
  responses_.at(std::to_string(status)).add();
  answerSeconds_.observe(sinceRead.count());
}

// The lock covers both setting the gauges and writing the text; otherwise two scrapes at once
// could mix their storage figures in one answer. It doesn't stop the counters, which may move on
// while the text is written.
std::string CollectMetrics::render(const Storage& storage) {
  const std::lock_guard lock(renderMutex_);
  logSize_.set(static_cast<double>(storage.logSize));
  databaseBytes_.set(static_cast<double>(storage.databaseBytes));
  freeBytes_.set(static_cast<double>(storage.freeBytes));
  largestWitnessedSize_.set(static_cast<double>(storage.largestWitnessedSize));
  witnessesReportingLarger_.set(static_cast<double>(storage.witnessesReportingLarger));
  registrationHalted_.set(storage.registrationHalted ? 1 : 0);
  // Null without witnesses, in which case these two families are not in the scrape at all.
  if (cosignedSize_) cosignedSize_->set(static_cast<double>(storage.cosignedSize));
  if (cosignedAt_) cosignedAt_->set(static_cast<double>(storage.cosignedAt));
  return registry_.render();
}
