#include "http/connection.h"

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;

// A client that closes or goes quiet gets no answer; one that sends too much
// or something that is not HTTP does.
TEST(ReadProblem, Table) {
  struct Case {
    boost::beast::error_code error;
    ReadProblem problem;
  };
  const Case cases[] = {
      {{}, ReadProblem::none},
      {http::error::body_limit, ReadProblem::bodyTooLarge},
      {http::error::header_limit, ReadProblem::headersTooLarge},
      {http::error::buffer_overflow, ReadProblem::headersTooLarge},
      {http::error::bad_method, ReadProblem::malformed},
      {http::error::bad_target, ReadProblem::malformed},
      {http::error::bad_version, ReadProblem::malformed},
      {http::error::bad_content_length, ReadProblem::malformed},
      {http::error::end_of_stream, ReadProblem::gone},
      {http::error::partial_message, ReadProblem::gone},
      {net::error::eof, ReadProblem::gone},
      {boost::beast::error::timeout, ReadProblem::gone},
      {net::error::operation_aborted, ReadProblem::gone},
      {net::error::connection_reset, ReadProblem::gone},
  };
  for (const Case& c : cases) EXPECT_EQ(readProblem(c.error), c.problem) << c.error.message();
}

}  // namespace
