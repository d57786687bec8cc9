#include "http/connection.h"

namespace http = boost::beast::http;

ReadProblem readProblem(boost::beast::error_code error) {
  if (!error) return ReadProblem::none;
  if (error == http::error::body_limit) return ReadProblem::bodyTooLarge;
  if (error == http::error::header_limit || error == http::error::buffer_overflow)
    return ReadProblem::headersTooLarge;
  // The parser's own errors are the client's request; these two are the
  // client closing, before a request or within one.
  const bool parser = error.category() == http::make_error_code(http::error::bad_method).category();
  if (parser && error != http::error::end_of_stream && error != http::error::partial_message)
    return ReadProblem::malformed;
  return ReadProblem::gone;
}

void closeConnection(boost::beast::tcp_stream& stream) {
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}
