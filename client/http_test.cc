#include "http.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string body77 = R"({"sha256":")" + std::string(64, 'a') + R"("})";

// Answers from a script and records what it was asked; each exchange takes
// the time the script says.
class ScriptedTransport : public Transport {
 public:
  struct Step {
    std::expected<TransportResponse, TransportError> outcome;
    std::chrono::milliseconds takes{0};
  };

  explicit ScriptedTransport(std::deque<Step> steps) : steps_(std::move(steps)) {}

  std::expected<TransportResponse, TransportError> exchange(
      const TransportRequest& request) override {
    requests.push_back(request);
    if (steps_.empty())
      return std::unexpected(TransportError{TransportError::Kind::other, "unscripted"});
    Step step = std::move(steps_.front());
    steps_.pop_front();
    elapsed += step.takes;
    return step.outcome;
  }

  std::vector<TransportRequest> requests;
  std::chrono::milliseconds elapsed{0};

 private:
  std::deque<Step> steps_;
};

ScriptedTransport::Step answer(int status, std::string body = {},
                               std::chrono::milliseconds takes = 0ms) {
  return {TransportResponse{status, std::nullopt, std::move(body)}, takes};
}

ScriptedTransport::Step redirect(int status, std::string location,
                                 std::chrono::milliseconds takes = 0ms) {
  return {TransportResponse{status, std::move(location), "moved"}, takes};
}

ScriptedTransport::Step failure(TransportError::Kind kind, std::string detail = {},
                                std::chrono::milliseconds takes = 0ms) {
  return {std::unexpected(TransportError{kind, std::move(detail)}), takes};
}

struct Outcome {
  std::expected<HttpAnswer, std::string> result;
  std::vector<TransportRequest> requests;
};

Outcome send(std::deque<ScriptedTransport::Step> steps, ProxySettings proxies = {},
             const char* url = "https://zgloszenia.tq.example/") {
  ScriptedTransport transport(std::move(steps));
  const auto start = Clock::now();
  const ClientLimits limits{30s, 10s, [&] { return start + transport.elapsed; }};
  const auto request = makePostRequest(url, {"application/json", body77});
  EXPECT_TRUE(request);
  auto result = sendRequest(transport, *request, proxies, limits);
  return {std::move(result), std::move(transport.requests)};
}

TEST(HttpClient, FinalAnswers) {
  const struct {
    const char* name;
    std::deque<ScriptedTransport::Step> steps;
    int status;
    std::string body;
    std::size_t requests;
  } cases[] = {
      {"200", {answer(200, "przyjęto\n")}, 200, "przyjęto\n", 1},
      {"500", {answer(500, "awaria")}, 500, "awaria", 1},
      {"redirect without Location", {answer(302, "bez adresu")}, 302, "bez adresu", 1},
      {"304 is not followed", {redirect(304, "/elsewhere")}, 304, "moved", 1},
      {"301 then 200", {redirect(301, "/a"), answer(200, "ok")}, 200, "ok", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = send(c.steps);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->status, c.status);
    EXPECT_EQ(run.result->body, c.body);
    EXPECT_EQ(run.requests.size(), c.requests);
  }
}

TEST(HttpClient, RedirectMethodsBodiesAndReferers) {
  const struct {
    int status;
    const char* location;
    const char* method;
    bool body;
    const char* url;
    std::optional<std::string> referer;
  } cases[] = {
      {301, "/a", "GET", false, "https://zgloszenia.tq.example/a",
       "https://zgloszenia.tq.example/"},
      {302, "https://other.example/b", "GET", false, "https://other.example/b",
       "https://zgloszenia.tq.example/"},
      {303, "c", "GET", false, "https://zgloszenia.tq.example/c", "https://zgloszenia.tq.example/"},
      {307, "/d", "POST", true, "https://zgloszenia.tq.example/d",
       "https://zgloszenia.tq.example/"},
      {308, "/e#frag", "POST", true, "https://zgloszenia.tq.example/e",
       "https://zgloszenia.tq.example/"},
      {307, "http://plain.example/", "POST", true, "http://plain.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    const Outcome run = send({redirect(c.status, c.location), answer(200)});
    ASSERT_TRUE(run.result) << run.result.error();
    ASSERT_EQ(run.requests.size(), 2u);
    const TransportRequest& first = run.requests[0];
    EXPECT_EQ(first.method, "POST");
    ASSERT_TRUE(first.body);
    EXPECT_EQ(first.body->bytes, body77);
    EXPECT_FALSE(first.referer);
    const TransportRequest& second = run.requests[1];
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.body.has_value(), c.body);
    if (c.body) {
      EXPECT_EQ(second.body->bytes, body77);
    }
    EXPECT_EQ(second.url, c.url);
    EXPECT_EQ(second.referer, c.referer);
  }
}

TEST(HttpClient, RefererNamesThePreviousHopWithoutCredentials) {
  const Outcome run =
      send({redirect(307, "https://u:p@b.example/x#f"), redirect(302, "/y"), answer(200)});
  ASSERT_TRUE(run.result) << run.result.error();
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[2].referer, "https://b.example/x");
  EXPECT_EQ(run.requests[2].url, "https://u:p@b.example/y");
}

TEST(HttpClient, TenRequestsAtMost) {
  std::deque<ScriptedTransport::Step> nine, ten;
  for (int i = 1; i <= 9; ++i) nine.push_back(redirect(302, "/r" + std::to_string(i)));
  nine.push_back(answer(200, "po dziewięciu"));
  for (int i = 1; i <= 10; ++i) ten.push_back(redirect(302, "/r" + std::to_string(i)));
  ten.push_back(answer(200, "never asked"));

  const Outcome afterNine = send(nine);
  ASSERT_TRUE(afterNine.result) << afterNine.result.error();
  EXPECT_EQ(afterNine.result->body, "po dziewięciu");
  EXPECT_EQ(afterNine.requests.size(), 10u);

  const Outcome afterTen = send(ten);
  ASSERT_FALSE(afterTen.result);
  EXPECT_EQ(afterTen.result.error(),
            "Post \"https://zgloszenia.tq.example/r10\": stopped after 10 redirects");
  EXPECT_EQ(afterTen.requests.size(), 10u);
}

TEST(HttpClient, FailuresNameTheRequestThatFailed) {
  const struct {
    const char* name;
    std::deque<ScriptedTransport::Step> steps;
    std::string error;
  } cases[] = {
      {"first request",
       {failure(TransportError::Kind::other, "Could not resolve host: zgloszenia.tq.example")},
       "Post \"https://zgloszenia.tq.example/\": Could not resolve host: zgloszenia.tq.example"},
      {"after a 303 the method word stays Post",
       {redirect(303, "https://b.example/z"), failure(TransportError::Kind::other, "refused")},
       "Post \"https://b.example/z\": refused"},
      {"handshake",
       {failure(TransportError::Kind::tlsHandshakeTimeout)},
       "Post \"https://zgloszenia.tq.example/\": TLS handshake timeout"},
      {"time limit",
       {failure(TransportError::Kind::timeLimit, "Operation timed out")},
       "Post \"https://zgloszenia.tq.example/\": timeout: no answer within 30 seconds"},
      {"password masked",
       {redirect(302, "https://u:secret@b.example/"), failure(TransportError::Kind::other, "x")},
       "Post \"https://u:***@b.example/\": x"},
      {"unusable Location",
       {redirect(302, "ftp://b.example/")},
       "Post \"https://zgloszenia.tq.example/\": failed to parse Location header "
       "\"ftp://b.example/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = send(c.steps);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.error);
  }
}

TEST(HttpClient, OneDeadlineOverAllRedirects) {
  const Outcome run =
      send({redirect(307, "/a", 12s), redirect(307, "/b", 17s), answer(200, "late", 1s)});
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[0].timeLimit, 30s);
  EXPECT_EQ(run.requests[1].timeLimit, 18s);
  EXPECT_EQ(run.requests[2].timeLimit, 1s);
  EXPECT_EQ(run.requests[2].tlsHandshakeLimit, 10s);

  const Outcome spent = send({redirect(307, "/a", 30s), answer(200)});
  ASSERT_FALSE(spent.result);
  EXPECT_EQ(spent.result.error(),
            "Post \"https://zgloszenia.tq.example/a\": timeout: no answer within 30 seconds");
  EXPECT_EQ(spent.requests.size(), 1u);
}

TEST(HttpClient, ProxyIsChosenForEachRequest) {
  const ProxySettings proxies{"127.0.0.1:3128", "direct.example"};
  const Outcome run = send({redirect(307, "https://direct.example/"),
                            redirect(307, "http://plain.example/"), answer(200)},
                           proxies);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[0].proxy, "http://127.0.0.1:3128");
  EXPECT_FALSE(run.requests[1].proxy);
  EXPECT_FALSE(run.requests[2].proxy);
}

TEST(HttpClient, NoProxyMatching) {
  const struct {
    const char* url;
    const char* noProxy;
    bool proxied;
  } cases[] = {
      {"https://zgloszenia.tq.example/", "", true},
      {"https://zgloszenia.tq.example/", "*", false},
      {"https://zgloszenia.tq.example/", "tq.example", false},
      {"https://tq.example/", "tq.example", false},
      {"https://zgloszenia.tq.example/", ".tq.example", false},
      {"https://tq.example/", ".tq.example", true},
      {"https://zgloszenia.tq.example/", "*.tq.example", false},
      {"https://nottq.example/", "tq.example", true},
      {"https://zgloszenia.tq.example/", " other.example , ZGLOSZENIA.tq.example ", false},
      {"https://zgloszenia.tq.example/", "zgloszenia.tq.example:443", false},
      {"https://zgloszenia.tq.example/", "zgloszenia.tq.example:8443", true},
      {"https://zgloszenia.tq.example:8443/", "zgloszenia.tq.example:8443", false},
      {"https://10.1.2.3/", "10.1.2.3", false},
      {"https://10.1.2.3/", "10.0.0.0/8", false},
      {"https://11.1.2.3/", "10.0.0.0/8", true},
      {"https://[2001:db8::1]/", "2001:db8::/32", false},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443", false},
      {"https://[2001:db8::1]/", "2001:db8::1", false},
      {"https://[2001:db9::1]/", "2001:db8::/32", true},
      {"https://localhost/", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.noProxy);
    const auto url = parseUrl(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(chooseProxy(*url, {"http://proxy.example:3128", c.noProxy}).has_value(), c.proxied);
  }
  const auto plain = parseUrl("http://zgloszenia.tq.example/");
  EXPECT_FALSE(chooseProxy(*plain, {"http://proxy.example:3128", ""}));
}

TEST(HttpClient, MalformedUrlCannotBecomeARequest) {
  EXPECT_FALSE(makePostRequest("https//zgloszenia.tq.example/", {"application/json", body77}));
  EXPECT_FALSE(makePostRequest("", {"application/json", body77}));
}

}  // namespace
