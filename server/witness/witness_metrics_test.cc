/*
 * Feeds a metrics object a few replies and two scrapes, and looks for the expected lines in the
 * rendered text.
 */
#include "witness/witness_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

TEST(WitnessMetrics, SizesByOriginAndAnswersByCode) {
  WitnessMetrics metrics;
  // Two 200s and one 409 are counted by code. The two sizes told go to their own counter, so code
  // 409 stays at 1 and does not become 3.
  metrics.answered(200);
  metrics.answered(409);
  metrics.answered(200);
  metrics.toldSize();
  metrics.toldSize();
  const std::string first = metrics.render({{"a.example/1", 0}, {"b.example/2", 12}});
  for (const char* line : {"tq_collect_witness_cosigned_entries{origin=\"a.example/1\"} 0\n",
                           "tq_collect_witness_cosigned_entries{origin=\"b.example/2\"} 12\n",
                           "tq_collect_witness_http_responses_total{code=\"200\"} 2\n",
                           "tq_collect_witness_http_responses_total{code=\"409\"} 1\n",
                           "tq_collect_witness_sizes_told_total 2\n"})
    EXPECT_THAT(first, HasSubstr(line));
  // An origin left out of a scrape (its size could not be read) keeps the last one.
  const std::string second = metrics.render({{"a.example/1", 30}});
  // The gauge of a.example/1 follows the new scrape, from 0 to 30, while b.example/2 is not passed
  // this time.
  EXPECT_THAT(second,
              HasSubstr("tq_collect_witness_cosigned_entries{origin=\"a.example/1\"} 30\n"));
  EXPECT_THAT(second,
              HasSubstr("tq_collect_witness_cosigned_entries{origin=\"b.example/2\"} 12\n"));
}

}  // namespace
