#pragma once

#include <optional>
#include <string>
#include <string_view>

// An absolute http or https URL split into its parts, enough to resolve
// redirects, word a Referer and choose a proxy.
struct Url {
  std::string scheme;                   // lower case: "http" or "https"
  std::string userInfo;                 // without the '@'; empty if none
  std::string host;                     // as written; IPv6 literals keep their brackets
  std::string port;                     // digits, empty if none
  std::string path;                     // begins with '/', or empty
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The whole URL as written from its parts.
  std::string text() const;
  // The URL without user info or fragment, as a Referer names it.
  std::string withoutCredentialsOrFragment() const;
  // The host lower-cased and without brackets, for matching.
  std::string hostName() const;
  // The port, or the scheme's default.
  int effectivePort() const;
};

// Parses an absolute http or https URL; nothing if it is malformed or of
// another scheme.
std::optional<Url> parseUrl(std::string_view text);

// Resolves `reference` (a Location header) against `base`; nothing if the
// result is not an http or https URL.
std::optional<Url> resolveUrl(const Url& base, std::string_view reference);
