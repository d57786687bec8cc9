#pragma once

// What the services' connections have in common: the shape of their limits,
// what a failed read means, and how a connection ends.

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Each service has its own values.
struct ConnectionLimits {
  std::size_t maxConnections = 0;
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;
  // How long a connection may wait for its next request, and how long a
  // request may take to arrive in full once its first bytes are in.
  std::chrono::seconds idleConnection{};
  std::chrono::seconds readRequest{};
  std::chrono::seconds writeResponse{};
};

template <class Body>
void limitRequest(boost::beast::http::request_parser<Body>& parser,
                  const ConnectionLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
}

// Why a request could not be read: the first three get an answer before the
// connection closes; `gone` (the client left or went quiet, or the service
// stops) closes it without one.
enum class ReadProblem { none, bodyTooLarge, headersTooLarge, malformed, gone };

ReadProblem readProblem(boost::beast::error_code error);

// Sends what is written, then closes.
void closeConnection(boost::beast::tcp_stream& stream);
