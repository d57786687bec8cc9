#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transport.h"
#include "url.h"

// The HTTP client every platform shares. Over a transport that performs one
// exchange, it follows redirects, keeps one deadline over all of them, sets
// the Referer, chooses the proxy and words the failure.

struct PostRequest {
  Url url;
  RequestBody body;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Where requests go: the proxy variables as the environment has them.
struct ProxySettings {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

struct ClientLimits {
  std::chrono::milliseconds wholeExchange;
  std::chrono::milliseconds tlsHandshake;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// A POST of `body` to `url`, or nothing if `url` is not an absolute http or
// https URL.
std::optional<PostRequest> makePostRequest(std::string_view url, RequestBody body);

ProxySettings proxySettingsFromEnvironment();

// The proxy URL to use for `target`, or nothing for a direct connection.
std::optional<std::string> chooseProxy(const Url& target, const ProxySettings& settings);

// Sends the request and follows redirects. A failure is described as
// `Post "<url>": <cause>`, naming the request that failed.
std::expected<HttpAnswer, std::string> sendRequest(Transport& transport, const PostRequest& request,
                                                   const ProxySettings& proxies,
                                                   const ClientLimits& limits);
