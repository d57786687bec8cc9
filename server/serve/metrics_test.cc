/*
 * Pins down the text the metrics code renders, because whatever scrapes it matches names, labels
 * and numbers literally. Tests of MetricsRegistry register families by hand and compare the whole
 * output, order and headers included. Tests of CollectMetrics report events through its methods,
 * render, and look for single lines, so that a new family does not break them. No registry or
 * metrics object is shared between tests, so they can run in any order.
 */
#include "serve/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Families come out in the order of registration, while label values within one are sorted: 404 is
// counted first and still printed after 200. Bucket counts are cumulative, so the observations 1,
// 2 and 7.5 give 1, 2 and 3, with a sum of 10.5.
TEST(Metrics, RendersEachKindInTheTextFormat) {
  MetricsRegistry registry;
  Counter& batches = registry.counter("x_batches_total", "Batches.");
  LabelledCounter& codes = registry.labelledCounter("x_responses_total", "By code.", "code");
  Gauge& open = registry.gauge("x_open", "Open now.");
  Histogram& sizes = registry.histogram("x_size", "Sizes.", {1, 2.5});
  batches.add(3);
  codes.at("404").add();
  codes.at("200").add(2);
  open.add(2);
  open.add(-1);
  sizes.observe(1);  // a value on a bound falls in that bucket
  sizes.observe(2);
  sizes.observe(7.5);  // above every bound: only +Inf
  EXPECT_EQ(registry.render(),
            "# HELP x_batches_total Batches.\n"
            "# TYPE x_batches_total counter\n"
            "x_batches_total 3\n"
            "# HELP x_responses_total By code.\n"
            "# TYPE x_responses_total counter\n"
            "x_responses_total{code=\"200\"} 2\n"
            "x_responses_total{code=\"404\"} 1\n"
            "# HELP x_open Open now.\n"
            "# TYPE x_open gauge\n"
            "x_open 1\n"
            "# HELP x_size Sizes.\n"
            "# TYPE x_size histogram\n"
            "x_size_bucket{le=\"1\"} 1\n"
            "x_size_bucket{le=\"2.5\"} 2\n"
            "x_size_bucket{le=\"+Inf\"} 3\n"
            "x_size_sum 10.5\n"
            "x_size_count 3\n");
}

// A labelled family has no samples until a label value is used, so only its two header lines
// appear. A histogram knows its buckets from registration and prints them all at zero, the +Inf
// one too.
TEST(Metrics, EmptyFamiliesStillHaveTheirHeaders) {
  MetricsRegistry registry;
  registry.labelledCounter("x_total", "None yet.", "code");
  registry.histogram("x_seconds", "None yet.", {0.5});
  EXPECT_EQ(registry.render(),
            "# HELP x_total None yet.\n"
            "# TYPE x_total counter\n"
            "# HELP x_seconds None yet.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.5\"} 0\n"
            "x_seconds_bucket{le=\"+Inf\"} 0\n"
            "x_seconds_sum 0\n"
            "x_seconds_count 0\n");
}

// The two places escape differently: help text escapes the backslash and the newline but keeps its
// quotes, while a label value stands between quotes and must escape those as well. A raw newline
// in either would split the line and spoil the format.
TEST(Metrics, EscapesHelpAndLabelValues) {
  MetricsRegistry registry;
  registry.labelledCounter("x_total", "a\\b\nc \"q\"", "v").at("a\"b\\c\nd").add();
  EXPECT_EQ(registry.render(),
            "# HELP x_total a\\\\b\\nc \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{v=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Metrics, SampleValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0005, "0.0005"},
      {0.25, "0.25"},
      {123456789012, "123456789012"},
      {1e-7, "1e-07"},
      {1e20, "1e+20"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1, "-1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSampleValue(c.value), c.text) << c.text;
}

// Checks that concurrent observations are neither lost nor counted twice, by comparing totals that
// do not depend on how the threads interleave.
TEST(Metrics, HistogramCountsEveryObservationFromManyThreads) {
  Histogram histogram({10});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread goes 50 times through 0 to 19. Eleven of those values, 0 to 10, fall within
      // the bound 10, which makes 50 * 11 = 550 per thread and 2200 in all. One round adds up to
      // 190, so the sum is 4 * 50 * 190 = 38000, exact in a double because every partial sum is a
      // small whole number.
      for (int i = 0; i < 1000; ++i) histogram.observe(i % 20);
    });
  // The snapshot has to wait for the joins: before them the totals could still grow, and
  // destroying a thread that was not joined ends the program.
  for (auto& thread : threads) thread.join();
  const auto taken = histogram.snapshot();
  EXPECT_EQ(taken.count, 4000u);
  EXPECT_EQ(taken.cumulative, (std::vector<std::uint64_t>{4 * 550, 4000}));
  EXPECT_EQ(taken.sum, 4 * 50 * 190);
}

// Samples with a known set of labels must exist at zero before the first event. A series that
// first appears with the value 1 shows Prometheus no increase, so the first event would go
// unnoticed.
TEST(Metrics, CollectMetricsShowsBothRegistrationKindsFromTheStart) {
  CollectMetrics metrics;
  const std::string empty = metrics.render({});
  EXPECT_THAT(empty, HasSubstr("tq_collect_registrations_total{kind=\"new\"} 0\n"));
  EXPECT_THAT(empty, HasSubstr("tq_collect_registrations_total{kind=\"repeated\"} 0\n"));
  for (const char* code : {"200", "403", "503"})
    EXPECT_THAT(empty, HasSubstr(std::string("tq_collect_registration_answers_total{code=\"") +
                                 code + "\"} 0\n"));

  // One call is one batch: three entries raise the new registrations by 3 but the batches and the
  // commit count by 1. As a batch size, 3 is above the bound 2 and within 5, hence the 0 and the 1
  // expected for those buckets.
  metrics.added(3, CollectMetrics::Seconds(0.002));
  metrics.repeated(2);
  // The duration equals the bound 0.01 and must count in that bucket, as bounds are inclusive.
  metrics.answered(200, CollectMetrics::Seconds(0.01));
  metrics.connectionOpened();
  // The log and storage figures are handed in at each rendering rather than gathered from events,
  // so they must appear exactly as given.
  const std::string text = metrics.render({.logSize = 3, .databaseBytes = 4096, .freeBytes = 7});
  for (const char* line :
       {"tq_collect_registrations_total{kind=\"new\"} 3\n",
        "tq_collect_registrations_total{kind=\"repeated\"} 2\n", "tq_collect_batches_total 1\n",
        "tq_collect_batch_entries_bucket{le=\"2\"} 0\n",
        "tq_collect_batch_entries_bucket{le=\"5\"} 1\n",
        "tq_collect_commit_duration_seconds_count 1\n",
        "tq_collect_http_responses_total{code=\"200\"} 1\n",
        "tq_collect_request_duration_seconds_bucket{le=\"0.01\"} 1\n", "tq_collect_log_entries 3\n",
        "tq_collect_database_size_bytes 4096\n", "tq_collect_filesystem_free_bytes 7\n",
        "tq_collect_open_connections 1\n"})
    EXPECT_THAT(text, HasSubstr(line));
}

// Asking for the same label twice must reach the same gauge, and setting replaces rather than
// adds: 1e20 and then 12 leaves 12. The output is sorted by label although b was set first, and
// the quotes in its label are escaped.
TEST(Metrics, LabelledGaugesShowEachValueSetWithItsLabel) {
  MetricsRegistry registry;
  LabelledGauge& sizes = registry.labelledGauge("x_size", "By log.", "origin");
  EXPECT_EQ(registry.render(), "# HELP x_size By log.\n# TYPE x_size gauge\n");
  sizes.at("b.example/\"2\"").set(7);
  sizes.at("a.example/1").set(1e20);
  sizes.at("a.example/1").set(12);  // the last value set
  EXPECT_EQ(registry.render(),
            "# HELP x_size By log.\n"
            "# TYPE x_size gauge\n"
            "x_size{origin=\"a.example/1\"} 12\n"
            "x_size{origin=\"b.example/\\\"2\\\"\"} 7\n");
}

// Answers are counted per code whatever order they arrive in: 200, 503, 200 gives 2 and 1.
TEST(Metrics, RegistrationAnswersByCode) {
  CollectMetrics metrics;
  metrics.registrationAnswered(200);
  metrics.registrationAnswered(503);
  metrics.registrationAnswered(200);
  const std::string text = metrics.render({});
  EXPECT_THAT(text, HasSubstr("tq_collect_registration_answers_total{code=\"200\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("tq_collect_registration_answers_total{code=\"503\"} 1\n"));
}

// The same storage figures are rendered with and without witnesses, so the list given to the
// constructor alone decides whether the cosigned families appear.
TEST(Metrics, TheCosignedCheckpointOnlyWithWitnesses) {
  const CollectMetrics::Storage storage{.cosignedSize = 40, .cosignedAt = 1790000000};
  CollectMetrics plain;
  // Reporting lines for a witness that was not configured must neither fail nor create a sample.
  plain.witnessLinesDropped("swiadek.example/a", 3);
  const std::string without = plain.render(storage);
  EXPECT_THAT(without, Not(HasSubstr("cosigned")));
  EXPECT_THAT(without, Not(HasSubstr("witness_lines_dropped")));
  CollectMetrics witnessed({"swiadek.example/a"}, 1);
  witnessed.witnessLinesDropped("swiadek.example/a", 3);
  // Drops add up over calls: 3 + 40 gives the 43 expected below.
  witnessed.witnessLinesDropped("swiadek.example/a", 40);
  const std::string text = witnessed.render(storage);
  // The leading newline ties the match to the start of a line, so that the name inside a HELP or
  // TYPE line cannot satisfy it.
  EXPECT_THAT(text, HasSubstr("\ntq_collect_cosigned_checkpoint_entries 40\n"));
  EXPECT_THAT(text, HasSubstr("\ntq_collect_cosigned_checkpoint_timestamp_seconds 1790000000\n"));
  EXPECT_THAT(text,
              HasSubstr("\ntq_collect_witness_lines_dropped_total{witness=\"swiadek.example/a\"} "
                        "43\n"));
}

// Two witnesses and nine failure kinds make 18 failure samples, and each must be there at zero
// before any call is made, along with the witness count and the quorum.
TEST(Metrics, EveryWitnessSampleIsShownFromTheStart) {
  CollectMetrics metrics({"swiadek.example/a", "swiadek.example/b"}, 1);
  const std::string text = metrics.render({});
  for (const char* line : {"tq_collect_witnesses 2\n", "tq_collect_witness_quorum 1\n",
                           "tq_collect_cosigned_checkpoint_published_timestamp_seconds 0\n"})
    EXPECT_THAT(text, HasSubstr(line));
  for (const std::string witness : {"swiadek.example/a", "swiadek.example/b"}) {
    const std::string label = "{witness=\"" + witness + "\"} 0\n";
    EXPECT_THAT(text, HasSubstr("tq_collect_witness_lines_dropped_total" + label));
    EXPECT_THAT(text, HasSubstr("tq_collect_witness_up" + label));
    EXPECT_THAT(text, HasSubstr("tq_collect_witness_last_success_timestamp_seconds" + label));
    for (const char* kind : {"timeout", "network", "http_4xx", "http_5xx", "http_other",
                             "bad_reply", "refused", "clock", "local"})
      EXPECT_THAT(text, HasSubstr("tq_collect_witness_failures_total{witness=\"" + witness +
                                  "\",kind=\"" + kind + "\"} 0\n"));
  }
}

// A call reported with no failure kind is a success: it marks the witness as up and records the
// time. A failure marks it as down and counts under its kind, but must leave the time of the last
// success alone, so `a` still shows 1790000000 after failing at 5, 6 and 9 seconds. Witness `b`
// shows that nothing spills over to another witness.
TEST(Metrics, AWitnessCallShowsUpOrDownAndTheFailuresByKind) {
  using SystemClock = CollectMetrics::SystemClock;
  const SystemClock::time_point at{std::chrono::seconds(1790000000)};
  CollectMetrics metrics({"swiadek.example/a", "swiadek.example/b"}, 2);
  const std::string a = "swiadek.example/a";
  metrics.witnessCalled(a, std::nullopt, at);
  metrics.witnessCalled("swiadek.example/b", std::nullopt, at);
  metrics.witnessCalled(a, WitnessFailureKind::httpServer, at + std::chrono::seconds(5));
  metrics.witnessCalled(a, WitnessFailureKind::httpServer, at + std::chrono::seconds(6));
  metrics.witnessCalled(a, WitnessFailureKind::timeout, at + std::chrono::seconds(9));
  std::string text = metrics.render({});
  for (const char* line :
       {"tq_collect_witness_up{witness=\"swiadek.example/a\"} 0\n",
        "tq_collect_witness_up{witness=\"swiadek.example/b\"} 1\n",
        "tq_collect_witness_last_success_timestamp_seconds{witness=\"swiadek.example/a\"} "
        "1790000000\n",
        "tq_collect_witness_failures_total{witness=\"swiadek.example/a\",kind=\"http_5xx\"} 2\n",
        "tq_collect_witness_failures_total{witness=\"swiadek.example/a\",kind=\"timeout\"} 1\n",
        "tq_collect_witness_failures_total{witness=\"swiadek.example/b\",kind=\"timeout\"} 0\n"})
    EXPECT_THAT(text, HasSubstr(line));
  // One success is enough to bring the witness back up, and it moves the last success to
  // 1790000000 + 12.
  metrics.witnessCalled(a, std::nullopt, at + std::chrono::seconds(12));
  text = metrics.render({});
  EXPECT_THAT(text, HasSubstr("tq_collect_witness_up{witness=\"swiadek.example/a\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("tq_collect_witness_last_success_timestamp_seconds{witness=\"swiadek."
                              "example/a\"} 1790000012\n"));
}

// The steps build on one another in a single metrics object, so their order matters: sizes 5, 5
// and 3 keep the time of the first 5, and only 6 moves it to second 30.
TEST(Metrics, ThePublicationTimeMovesOnlyWithALargerCosignedSize) {
  using SystemClock = CollectMetrics::SystemClock;
  const SystemClock::time_point at{std::chrono::seconds(1790000000)};
  CollectMetrics metrics({"swiadek.example/a"}, 1);
  const struct {
    std::uint64_t size;
    int second;
    const char* shown;
  } steps[] = {
      {5, 0, "1790000000"},
      {5, 10, "1790000000"},  // a late line on it: not a new publication
      {3, 20, "1790000000"},  // a late line on an older one
      {6, 30, "1790000030"},
  };
  for (const auto& step : steps) {
    metrics.cosignedPublished(step.size, at + std::chrono::seconds(step.second));
    EXPECT_THAT(
        metrics.render({}),
        HasSubstr(std::string("\ntq_collect_cosigned_checkpoint_published_timestamp_seconds ") +
                  step.shown + "\n"))
        << step.size << " at " << step.second;
  }
}

}  // namespace
