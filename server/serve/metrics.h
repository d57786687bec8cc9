#pragma once

// Counters, gauges and histograms, updated from any thread and rendered in
// Prometheus' text exposition format (version 0.0.4) for a scrape.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "witnessing/witness_client.h"

class Counter {
 public:
  void add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  void add(double amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counters of one family told apart by their labels' values (one value a
// label, in the family's order); each counter appears once it is first used.
class LabelledCounter {
 public:
  Counter& at(std::string_view labelValue) {
    return at(std::vector<std::string>{std::string(labelValue)});
  }
  Counter& at(std::vector<std::string> labelValues);
  std::map<std::vector<std::string>, std::uint64_t> values() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> counters_;
};

// Gauges of one family told apart by one label's value, each shown once set.
class LabelledGauge {
 public:
  Gauge& at(std::string_view labelValue);
  std::map<std::string, double> values() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Gauge>, std::less<>> gauges_;
};

class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  // Buckets, sum and count taken together, so a scrape never sees them disagree.
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// Names, help texts and the metrics themselves, rendered in the order added.
class MetricsRegistry {
 public:
  Counter& counter(std::string name, std::string help);
  LabelledCounter& labelledCounter(std::string name, std::string help, std::string label);
  LabelledCounter& labelledCounter(std::string name, std::string help,
                                   std::vector<std::string> labels);
  Gauge& gauge(std::string name, std::string help);
  LabelledGauge& labelledGauge(std::string name, std::string help, std::string label);
  Histogram& histogram(std::string name, std::string help, std::vector<double> bounds);
  // A value taken at each render by `sample`; `type` is "gauge" or "counter".
  void sampled(std::string name, std::string help, std::string_view type,
               std::function<double()> sample);

  std::string render() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    std::function<void(const std::string& name, std::string& out)> render;
    std::string_view type;
  };
  std::vector<Family> families_;
  std::vector<std::shared_ptr<void>> owned_;
};

// The buckets of request times, in seconds.
extern const std::vector<double> requestSecondBounds;

// A sample value as Prometheus writes it: shortest round-trip form, "+Inf", "NaN".
std::string formatSampleValue(double value);
std::string escapeLabelValue(std::string_view value);

// What a service's connections count: their answers and how many are open.
class ServiceCounting {
 public:
  using Seconds = std::chrono::duration<double>;
  virtual ~ServiceCounting() = default;
  virtual void answered(unsigned status, Seconds sinceRead) = 0;
  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
};

// What `tq-collect serve` shows.
class CollectMetrics : public ServiceCounting {
 public:
  using SystemClock = std::chrono::system_clock;

  // `witnesses`: the names of the log's witnesses (none: it has none), of
  // which `quorum` cosign a checkpoint; with witnesses, the newest cosigned
  // checkpoint and each witness's calls are shown, every sample from the start.
  explicit CollectMetrics(std::vector<std::string> witnesses = {}, std::size_t quorum = 0);

  void added(std::size_t entries, Seconds commitTime);  // one committed batch
  void repeated(std::size_t requests = 1);              // answered with an existing receipt
  void answered(unsigned status, Seconds sinceRead) override;
  void registrationAnswered(unsigned status);  // a well-formed registration's answer
  // Lines of a witness's replies the log did not take (one line per witness).
  void witnessLinesDropped(const std::string& witness, std::size_t lines);
  // A call to a witness ended: cosigned (no failure) or failed, at `now` on this log's clock.
  void witnessCalled(const std::string& witness, std::optional<WitnessFailureKind> failure,
                     SystemClock::time_point now);
  // A checkpoint of `size` entries that a quorum cosigned is published at
  // `now`; only a size above the last one published is news.
  void cosignedPublished(std::uint64_t size, SystemClock::time_point now);
  void connectionOpened() override { openConnections_.add(1); }
  void connectionClosed() override { openConnections_.add(-1); }

  struct Storage {
    std::uint64_t logSize = 0;
    std::uint64_t databaseBytes = 0;
    std::uint64_t freeBytes = 0;
    // What witnesses said of the log's size above its own (unsigned: an alarm).
    std::uint64_t largestWitnessedSize = 0;
    std::uint64_t witnessesReportingLarger = 0;
    bool registrationHalted = false;
    // The newest checkpoint a quorum of witnesses cosigned (0 and 0: none yet)
    // and when the quorum's cosignatures were made, in POSIX seconds.
    std::uint64_t cosignedSize = 0;
    std::uint64_t cosignedAt = 0;
  };
  // The gauges sampled at a scrape, then the text.
  std::string render(const Storage& storage);

 private:
  MetricsRegistry registry_;
  LabelledCounter& registrations_;
  LabelledCounter& responses_;
  LabelledCounter& registrationAnswers_;
  Counter& batches_;
  Histogram& batchEntries_;
  Histogram& commitSeconds_;
  Histogram& answerSeconds_;
  Gauge& logSize_;
  Gauge& databaseBytes_;
  Gauge& freeBytes_;
  Gauge& openConnections_;
  Gauge& largestWitnessedSize_;
  Gauge& witnessesReportingLarger_;
  Gauge& registrationHalted_;
  Gauge* cosignedSize_ = nullptr;  // with witnesses only
  Gauge* cosignedAt_ = nullptr;
  Gauge* publishedAt_ = nullptr;
  LabelledCounter* witnessLinesDropped_ = nullptr;
  LabelledGauge* witnessUp_ = nullptr;
  LabelledGauge* witnessSucceededAt_ = nullptr;
  LabelledCounter* witnessFailures_ = nullptr;
  std::mutex publishedMutex_;
  std::uint64_t publishedSize_ = 0;
  std::mutex renderMutex_;  // one scrape's gauges at a time
};
