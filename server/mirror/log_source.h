#pragma once

// Where a mirror reads a log from: GET requests under the log's URL.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct FetchFailure {
  long status = 0;  // the HTTP status, 0 when no answer came
  std::string message;
};

class LogSource {
 public:
  virtual ~LogSource() = default;
  // The body of a 200 answer to GET <base URL><path>; `path` starts with '/'.
  virtual std::expected<std::string, FetchFailure> get(std::string_view path) = 0;
  virtual const std::string& url() const = 0;
};

// Over libcurl (HTTPS or HTTP), one reused connection, no redirects. The
// trusted roots are the system's, or SSL_CERT_FILE / SSL_CERT_DIR alone when
// set; roots that cannot be used are refused here, before any call. A fetch
// under way ends, failed, within about a second of `stopping` saying true.
std::expected<std::unique_ptr<LogSource>, std::string> httpLogSource(
    std::string_view url, std::function<bool()> stopping = {});
