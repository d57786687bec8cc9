#include "url.h"

#include <algorithm>
#include <cctype>

namespace {

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string toLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// A URL reference split as RFC 3986 appendix B does, before any validation.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Reference splitReference(std::string_view text) {
  Reference parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < text.find('/') &&
      std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) {
    parts.scheme = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    const auto slash = text.find('/');
    parts.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  parts.path = text;
  return parts;
}

bool isPlainHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool hasControlOrSpace(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// Splits "userinfo@host:port" into `url`; false if it is not a usable authority.
bool parseAuthority(std::string_view authority, Url& url) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url.host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
    const std::string_view inside = std::string_view(url.host).substr(1, close - 1);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
  } else {
    const auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), isPlainHostChar))
      return false;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535))
    return false;
  url.port = port;
  return true;
}

// Escapes bytes that may not stand in a URL as sent, as browsers do with a
// Location header that holds them raw.
std::string escapeRaw(std::string_view text) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string escaped;
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 0x0F];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::optional<Url> fromParts(std::string_view scheme, std::string_view authority, std::string path,
                             std::optional<std::string_view> query,
                             std::optional<std::string_view> fragment) {
  Url url;
  url.scheme = toLower(scheme);
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  if (hasControlOrSpace(authority) || !parseAuthority(authority, url)) return std::nullopt;
  url.userInfo = escapeRaw(url.userInfo);
  url.path = escapeRaw(path);
  if (query) url.query = escapeRaw(*query);
  if (fragment) url.fragment = escapeRaw(*fragment);
  return url;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto lastSlash = output.rfind('/');
      output.erase(lastSlash == std::string::npos ? 0 : lastSlash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = input.find('/', 1);
      output += input.substr(0, next);
      input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
    }
  }
  return output;
}

std::string mergePaths(const Url& base, std::string_view reference) {
  std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  merged.append(reference);
  return merged;
}

}  // namespace

std::string Url::text() const {
  std::string result = withoutCredentialsOrFragment();
  if (!userInfo.empty()) result.insert(scheme.size() + 3, userInfo + "@");
  if (fragment) result += "#" + *fragment;
  return result;
}

std::string Url::withoutCredentialsOrFragment() const {
  std::string result = scheme + "://" + host;
  if (!port.empty()) result += ":" + port;
  result += path;
  if (query) result += "?" + *query;
  return result;
}

std::string Url::hostName() const {
  std::string name = toLower(host);
  if (name.starts_with('[')) name = name.substr(1, name.size() - 2);
  return name;
}

int Url::effectivePort() const {
  if (!port.empty()) return std::stoi(port);
  return scheme == "https" ? 443 : 80;
}

std::optional<Url> parseUrl(std::string_view text) {
  const Reference parts = splitReference(text);
  if (!parts.scheme || !parts.authority) return std::nullopt;
  return fromParts(*parts.scheme, *parts.authority, std::string(parts.path), parts.query,
                   parts.fragment);
}

std::optional<Url> resolveUrl(const Url& base, std::string_view reference) {
  const Reference parts = splitReference(reference);
  if (parts.scheme) {
    if (!parts.authority) return std::nullopt;
    return fromParts(*parts.scheme, *parts.authority, removeDotSegments(parts.path), parts.query,
                     parts.fragment);
  }
  std::string authority = base.host;
  if (!base.userInfo.empty()) authority = base.userInfo + "@" + authority;
  if (!base.port.empty()) authority += ":" + base.port;
  if (parts.authority)
    return fromParts(base.scheme, *parts.authority, removeDotSegments(parts.path), parts.query,
                     parts.fragment);
  if (parts.path.empty()) {
    const std::optional<std::string_view> query =
        parts.query ? parts.query
                    : (base.query ? std::optional<std::string_view>(*base.query) : std::nullopt);
    return fromParts(base.scheme, authority, base.path, query, parts.fragment);
  }
  const std::string path =
      parts.path.starts_with('/') ? std::string(parts.path) : mergePaths(base, parts.path);
  return fromParts(base.scheme, authority, removeDotSegments(path), parts.query, parts.fragment);
}
