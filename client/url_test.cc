#include "url.h"

#include <gtest/gtest.h>

namespace {

TEST(Url, ParsesAbsoluteHttpUrls) {
  const struct {
    const char* text;
    const char* host;
    const char* port;
    const char* path;
    int effectivePort;
  } cases[] = {
      {"https://zgloszenia.tq.example/", "zgloszenia.tq.example", "", "/", 443},
      {"HTTPS://Host.Example:8443/a/b?x=1#f", "Host.Example", "8443", "/a/b", 8443},
      {"http://user:pw@h.example/", "h.example", "", "/", 80},
      {"https://[::1]:444/", "[::1]", "444", "/", 444},
      {"https://h.example", "h.example", "", "", 443},
      {"https://h.example:/", "h.example", "", "/", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parseUrl(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->effectivePort(), c.effectivePort);
  }
}

TEST(Url, RejectsWhatCannotBeRequested) {
  for (const char* text :
       {"", "zgloszenia.tq.example/", "/relative", "ftp://h.example/", "https:///path",
        "https://h.example:99999/", "https://h.example:8x/", "https://h ost/",
        "https://h.example\n/", "https://[::1/", "https://[zz]/", "mailto:a@b"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseUrl(text));
  }
}

TEST(Url, ResolvesLocationReferences) {
  const auto base = parseUrl("https://a.example:8443/dir/page?q=1#frag");
  ASSERT_TRUE(base);
  const struct {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"https://b.example/x", "https://b.example/x"},
      {"http://b.example", "http://b.example"},
      {"//c.example/y", "https://c.example/y"},
      {"/next", "https://a.example:8443/next"},
      {"next", "https://a.example:8443/dir/next"},
      {"../up", "https://a.example:8443/up"},
      {"../../../up", "https://a.example:8443/up"},
      {"./same/./x/../y", "https://a.example:8443/dir/same/y"},
      {"?other", "https://a.example:8443/dir/page?other"},
      {"", "https://a.example:8443/dir/page?q=1"},
      {"#new", "https://a.example:8443/dir/page?q=1#new"},
      {"/with space/ż", "https://a.example:8443/with%20space/%C5%BC"},
      {"/a%20b", "https://a.example:8443/a%20b"},
      {"//u\xC5\xBC:p@c.example/y", "https://u%C5%BC:p@c.example/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto resolved = resolveUrl(*base, c.reference);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->text(), c.resolved);
  }
  EXPECT_FALSE(resolveUrl(*base, "ftp://b.example/"));
  EXPECT_FALSE(resolveUrl(*base, "https://"));
}

TEST(Url, RefererFormDropsCredentialsAndFragment) {
  const auto url = parseUrl("https://user:secret@a.example/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->withoutCredentialsOrFragment(), "https://a.example/p?q");
  EXPECT_EQ(url->text(), "https://user:secret@a.example/p?q#f");
}

}  // namespace
