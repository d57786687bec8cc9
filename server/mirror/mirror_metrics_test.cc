/*
 * Drives one MirrorMetrics through a fixed run of step results and checks the text rendered after
 * each. The cases share that object, so counts, times and the log size carry over from case to
 * case and the order of the table matters: the success at 1010 still shows after the lie at 1250.
 * problem() builds the failed steps, and at() keeps the clock to small whole seconds that the
 * expected lines can spell out.
 */
#include "mirror/mirror_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using Clock = MirrorMetrics::Clock;

constexpr std::string_view checkpointText =
    "zgloszenia.example/34\n700\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n";

Clock::time_point at(long long seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// `served` goes into the field that servedSize() reads, the checkpoint as the log served it; an
// empty one stands for a step with no checkpoint to show.
std::expected<MirrorStep, MirrorProblem> problem(MirrorProblem::Kind kind, std::string served) {
  MirrorProblem found{kind, "x", {}, std::move(served), {}};
  return std::unexpected(std::move(found));
}

// Each step in turn, and the lines the scrape after it must hold.
TEST(MirrorMetrics, EachOutcomeAsTheScrapeShowsIt) {
  const NoteSigner log = *generateSigner("zgloszenia.example/34");
  // The same name under another key: the note it signs can be refused only for its key, not for
  // the name.
  const NoteSigner stranger = *generateSigner("zgloszenia.example/34");
  const std::string served = signNote(checkpointText, log);
  MirrorMetrics metrics(std::chrono::seconds(60), at(1000));
  const struct {
    const char* what;
    std::expected<MirrorStep, MirrorProblem> step;
    long long when;
    std::vector<std::string> lines;
  } steps[] = {
      {"before any step",
       problem(MirrorProblem::Kind::stopped, ""),  // a stop counts for nothing
       1001,
       {"tq_collect_mirror_log_entries 0\n", "tq_collect_mirror_last_step_timestamp_seconds 1000\n",
        "tq_collect_mirror_last_success_timestamp_seconds 1000\n",
        "tq_collect_mirror_interval_seconds 60\n",
        "tq_collect_mirror_steps_total{outcome=\"caught_up\"} 0\n",
        "tq_collect_mirror_steps_total{outcome=\"unavailable\"} 0\n",
        "tq_collect_mirror_steps_total{outcome=\"lied\"} 0\n"}},
      {"caught up",
       MirrorStep{0, 500},
       1010,
       {"tq_collect_mirror_log_entries 500\n",
        "tq_collect_mirror_last_step_timestamp_seconds 1010\n",
        "tq_collect_mirror_last_success_timestamp_seconds 1010\n",
        "tq_collect_mirror_steps_total{outcome=\"caught_up\"} 1\n"}},
      {"unavailable, the log's checkpoint verified",
       problem(MirrorProblem::Kind::unavailable, served),
       1070,
       {"tq_collect_mirror_log_entries 700\n",
        "tq_collect_mirror_last_step_timestamp_seconds 1070\n",
        "tq_collect_mirror_last_success_timestamp_seconds 1010\n",
        "tq_collect_mirror_steps_total{outcome=\"unavailable\"} 1\n"}},
      {"unavailable, a checkpoint under another key shows no size",
       problem(
           MirrorProblem::Kind::unavailable,
           signNote("zgloszenia.example/34\n900\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n",
                    stranger)),
       1130,
       {"tq_collect_mirror_log_entries 700\n",
        "tq_collect_mirror_last_step_timestamp_seconds 1130\n",
        "tq_collect_mirror_steps_total{outcome=\"unavailable\"} 2\n"}},
      {"the copy cannot be kept: nothing counted",
       problem(MirrorProblem::Kind::local, served),
       1190,
       {"tq_collect_mirror_last_step_timestamp_seconds 1130\n",
        "tq_collect_mirror_steps_total{outcome=\"unavailable\"} 2\n"}},
      {"lied",
       problem(MirrorProblem::Kind::lying, served),
       1250,
       {"tq_collect_mirror_steps_total{outcome=\"lied\"} 1\n",
        "tq_collect_mirror_last_step_timestamp_seconds 1250\n",
        "tq_collect_mirror_last_success_timestamp_seconds 1010\n",
        "tq_collect_mirror_steps_total{outcome=\"caught_up\"} 1\n"}},
  };
  for (const auto& s : steps) {
    metrics.stepped(s.step, log.verifier, at(s.when));
    // 480 is none of the sizes in the steps (500, 700, 900), so a gauge set from the wrong source
    // would show.
    const std::string text = metrics.render(480);
    EXPECT_THAT(text, HasSubstr("\ntq_collect_mirror_copy_entries 480\n")) << s.what;
    // The newline in front ties the match to the start of a line, and the one that ends each
    // expected line keeps a value of 1 from matching 10.
    for (const std::string& line : s.lines) EXPECT_THAT(text, HasSubstr("\n" + line)) << s.what;
  }
}

}  // namespace
