#include "http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int maxRequests = 10;

std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string trimmedLower(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// An IP address as 16 bytes; IPv4 addresses take the IPv4-mapped form.
using IpAddress = std::array<std::uint8_t, 16>;

std::optional<IpAddress> parseIpv4(std::string_view text) {
  IpAddress address{};
  address[10] = address[11] = 0xFF;
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    const int value = std::stoi(std::string(part));
    if (value > 255) return std::nullopt;
    address[12 + i] = static_cast<std::uint8_t>(value);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return address;
}

// Groups of hexadecimal digits separated by ':', with at most one "::" and
// an optional IPv4 tail.
std::optional<IpAddress> parseIpv6(std::string_view text) {
  std::vector<std::uint8_t> head, tail;
  bool compressed = false;
  if (text.starts_with("::")) {
    compressed = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    auto& bytes = compressed ? tail : head;
    const auto colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const auto v4 = parseIpv4(group);
      if (!v4) return std::nullopt;
      bytes.insert(bytes.end(), v4->begin() + 12, v4->end());
      break;
    }
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        }))
      return std::nullopt;
    const auto value = std::stoul(std::string(group), nullptr, 16);
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (text.starts_with(':')) {
      if (compressed) return std::nullopt;
      compressed = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  const std::size_t total = head.size() + tail.size();
  if (total > 16 || (!compressed && total != 16) || (compressed && total == 16))
    return std::nullopt;
  IpAddress address{};
  std::copy(head.begin(), head.end(), address.begin());
  std::copy(tail.begin(), tail.end(), address.end() - tail.size());
  return address;
}

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIpv6(text);
  return parseIpv4(text);
}

bool isIpv4Mapped(const IpAddress& address) {
  return std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
         address[10] == 0xFF && address[11] == 0xFF;
}

bool inNetwork(const IpAddress& address, const IpAddress& network, int prefixBits) {
  for (int bit = 0; bit < prefixBits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

// A NO_PROXY entry "a.b.c.d/n" or "ipv6/n".
bool matchesCidr(std::string_view entry, const std::optional<IpAddress>& host) {
  const auto slash = entry.find('/');
  const auto network = parseIp(entry.substr(0, slash));
  const std::string_view bitsText = entry.substr(slash + 1);
  if (!network || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const bool v4 = isIpv4Mapped(*network) && entry.find(':') == std::string_view::npos;
  const int bits = std::stoi(std::string(bitsText));
  if (bits > (v4 ? 32 : 128) || !host) return false;
  if (v4 && !isIpv4Mapped(*host)) return false;
  return inNetwork(*host, *network, v4 ? 96 + bits : bits);
}

// Splits "host:port" or "[v6]:port"; the port is empty when not given.
std::pair<std::string_view, std::string_view> splitEntryPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    const std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : rest};
  }
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return {entry, {}};  // none, or a bare IPv6 address
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool matchesNoProxyEntry(std::string_view entry, const std::string& host, const std::string& port) {
  const auto hostIp = parseIp(host);
  if (entry.find('/') != std::string_view::npos) return matchesCidr(entry, hostIp);
  auto [entryHost, entryPort] = splitEntryPort(entry);
  if (entryHost.empty()) return false;
  if (!entryPort.empty() && entryPort != port) return false;
  if (const auto entryIp = parseIp(entryHost)) return hostIp && *hostIp == *entryIp;
  // "*.example.com" and ".example.com" match subdomains; "example.com" the host too.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  const bool matchesHostItself = !entryHost.starts_with('.');
  std::string suffix = matchesHostItself ? "." : "";
  suffix.append(entryHost);
  return host.ends_with(suffix) || (matchesHostItself && host == entryHost);
}

bool bypassesProxy(const Url& target, std::string_view noProxy) {
  const std::string host = target.hostName();
  const std::string port = std::to_string(target.effectivePort());
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const std::string entry = trimmedLower(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && matchesNoProxyEntry(entry, host, port)) return true;
  }
  return false;
}

// The URL as an error names it: a password is masked.
std::string urlForError(const Url& url) {
  Url shown = url;
  if (const auto colon = shown.userInfo.find(':'); colon != std::string::npos)
    shown.userInfo = shown.userInfo.substr(0, colon) + ":***";
  return shown.text();
}

std::string failure(const Url& url, const std::string& cause) {
  return "Post \"" + urlForError(url) + "\": " + cause;
}

std::string describe(const TransportError& error, const ClientLimits& limits) {
  switch (error.kind) {
    case TransportError::Kind::timeLimit:
      return "timeout: no answer within " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(limits.wholeExchange).count()) +
             " seconds";
    case TransportError::Kind::tlsHandshakeTimeout:
      return "TLS handshake timeout";
    case TransportError::Kind::other:
      break;
  }
  return error.detail;
}

// The fragment stays with the client; it is never sent.
std::string requestTarget(Url url) {
  url.fragment.reset();
  return url.text();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<PostRequest> makePostRequest(std::string_view url, RequestBody body) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  return PostRequest{std::move(*parsed), std::move(body)};
}

ProxySettings proxySettingsFromEnvironment() {
  return {environmentValue("HTTPS_PROXY", "https_proxy"), environmentValue("NO_PROXY", "no_proxy")};
}

std::optional<std::string> chooseProxy(const Url& target, const ProxySettings& settings) {
  if (target.scheme != "https" || settings.httpsProxy.empty()) return std::nullopt;
  if (bypassesProxy(target, settings.noProxy)) return std::nullopt;
  // A bare "host:port" means an HTTP proxy.
  if (settings.httpsProxy.find("://") == std::string::npos) return "http://" + settings.httpsProxy;
  return settings.httpsProxy;
}

std::expected<HttpAnswer, std::string> sendRequest(Transport& transport, const PostRequest& request,
                                                   const ProxySettings& proxies,
                                                   const ClientLimits& limits) {
  const auto deadline = limits.now() + limits.wholeExchange;
  const TransportError outOfTime{TransportError::Kind::timeLimit, {}};
  Url url = request.url;
  TransportRequest exchange;
  exchange.method = "POST";
  exchange.url = requestTarget(url);
  exchange.body = request.body;
  for (int sent = 1;; ++sent) {
    const auto timeLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - limits.now());
    if (timeLeft <= std::chrono::milliseconds::zero())
      return std::unexpected(failure(url, describe(outOfTime, limits)));
    exchange.timeLimit = timeLeft;
    exchange.tlsHandshakeLimit = limits.tlsHandshake;
    exchange.proxy = chooseProxy(url, proxies);

    auto response = transport.exchange(exchange);
    if (!response) return std::unexpected(failure(url, describe(response.error(), limits)));
    if (!isRedirect(response->status) || !response->location)
      return HttpAnswer{response->status, std::move(response->body)};

    const auto next = resolveUrl(url, *response->location);
    if (!next)
      return std::unexpected(
          failure(url, "failed to parse Location header \"" + *response->location + "\""));
    if (sent == maxRequests) return std::unexpected(failure(*next, "stopped after 10 redirects"));

    // No Referer leaks an https address into a plain http request.
    exchange.referer = url.scheme == "https" && next->scheme == "http"
                           ? std::nullopt
                           : std::optional(url.withoutCredentialsOrFragment());
    if (response->status == 301 || response->status == 302 || response->status == 303) {
      exchange.method = "GET";
      exchange.body.reset();
    }
    url = *next;
    exchange.url = requestTarget(url);
  }
}
