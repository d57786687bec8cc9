#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

// One HTTP exchange, exactly as asked: the transport follows no redirect and
// reads no environment; the shared client decides route, headers and time.

// More than any answer the program can show: a server that sends more is
// taken as one whose body broke off there, so memory stays bounded.
inline constexpr std::size_t maxAnswerBodySize = 16 * 1024 * 1024;

struct RequestBody {
  std::string contentType;
  std::string bytes;
};

struct TransportRequest {
  std::string method;               // "POST" or "GET"
  std::string url;                  // absolute http or https URL
  std::optional<RequestBody> body;  // sent with Content-Type and Content-Length
  std::optional<std::string> referer;
  std::optional<std::string> proxy;                // proxy URL ("http://host:port"); none: direct
  std::chrono::milliseconds timeLimit{0};          // for the whole exchange, body included
  std::chrono::milliseconds tlsHandshakeLimit{0};  // for the TLS handshake alone
};

struct TransportResponse {
  int status = 0;
  std::optional<std::string> location;  // the Location header, as sent
  std::string body;                     // decoded; only the part that arrived if the body broke off
};

struct TransportError {
  enum class Kind {
    timeLimit,            // the exchange's time ran out before the headers arrived
    tlsHandshakeTimeout,  // the TLS handshake alone took too long
    other,
  };
  Kind kind = Kind::other;
  std::string detail;  // the library's or system's description
};

class Transport {
 public:
  virtual ~Transport() = default;
  // A failure after the whole header block arrived is no error: the response
  // carries the part of the body received.
  virtual std::expected<TransportResponse, TransportError> exchange(
      const TransportRequest& request) = 0;
};

// The platform's transport (libcurl on Linux, WinHTTP on Windows).
std::unique_ptr<Transport> makePlatformTransport();
