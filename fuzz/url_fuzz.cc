// A base URL, a newline, then a Location reference to resolve against it
// (without a newline, only the URL). Whatever the parser or the resolver
// accepts must be an http(s) URL that reads back unchanged from its text.

#include "fuzz.h"
#include "url.h"

namespace {

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userInfo == b.userInfo && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

bool hasRawByte(std::string_view text) {
  for (const unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F) return true;
  return false;
}

bool hasDotSegment(std::string_view path) {
  return path.find("/./") != std::string_view::npos ||
         path.find("/../") != std::string_view::npos || path.ends_with("/.") ||
         path.ends_with("/..");
}

// What a request to `url` may rely on.
void checkUsable(const Url& url) {
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https");
  FUZZ_CHECK(!url.host.empty());
  FUZZ_CHECK(url.path.empty() || url.path.front() == '/');
  FUZZ_CHECK(url.port.size() <= 5);
  const int port = url.effectivePort();
  FUZZ_CHECK(port >= 0 && port <= 65535);
  FUZZ_CHECK(!hasRawByte(url.text()));
  const std::string name = url.hostName();
  FUZZ_CHECK(!name.empty() && name.front() != '[' && name.back() != ']');
  for (const char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  const auto again = parseUrl(url.text());
  FUZZ_CHECK(again && same(*again, url));
  const auto withoutSecrets = parseUrl(url.withoutCredentialsOrFragment());
  FUZZ_CHECK(withoutSecrets && withoutSecrets->userInfo.empty() && !withoutSecrets->fragment);
  Url expected = url;
  expected.userInfo.clear();
  expected.fragment.reset();
  FUZZ_CHECK(same(*withoutSecrets, expected));

  // An empty reference is the same document, a bare fragment only replaces the fragment.
  const auto itself = resolveUrl(url, "");
  expected = url;
  expected.fragment.reset();
  FUZZ_CHECK(itself && same(*itself, expected));
  const auto fragment = resolveUrl(url, "#f");
  expected.fragment = "f";
  FUZZ_CHECK(fragment && same(*fragment, expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = asText(data, size);
  const auto newline = input.find('\n');
  const std::string_view baseText = input.substr(0, newline);

  const auto base = parseUrl(baseText);
  if (!base) return 0;
  checkUsable(*base);
  if (newline == std::string_view::npos) return 0;

  const std::string_view reference = input.substr(newline + 1);
  const auto resolved = resolveUrl(*base, reference);
  if (!resolved) return 0;
  checkUsable(*resolved);
  const std::string_view referencePath = reference.substr(0, reference.find_first_of("?#"));
  if (!referencePath.empty()) FUZZ_CHECK(!hasDotSegment(resolved->path));
  // A resolved URL with a clean path resolves to itself from anywhere.
  if (!hasDotSegment(resolved->path)) {
    const auto again = resolveUrl(*base, resolved->text());
    FUZZ_CHECK(again && same(*again, *resolved));
  }
  // An absolute reference does not depend on the base.
  if (const auto absolute = parseUrl(reference); absolute && !hasDotSegment(absolute->path))
    FUZZ_CHECK(same(*absolute, *resolved));
  return 0;
}
