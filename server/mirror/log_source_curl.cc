/*
 * Fetches a log's resources through libcurl, holding each body in memory up to a size limit.
 * httpLogSource() checks the URL and the trusted roots and makes the one easy handle, which the
 * source then owns. Each get() sets that handle up afresh, and libcurl calls back during the
 * transfer to store data and to ask about a stop.
 */
#include <curl/curl.h>

#include <cstdlib>
#include <functional>

#include "http/outgoing_trust.h"
#include "mirror/log_source.h"

namespace {

// Nothing the log serves is this large: a full bundle of receipts is about
// 64 KiB, a hash tile 8 KiB.
constexpr std::size_t maxBody = 8 << 20;
constexpr long timeoutMs = 60000;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  // Returning fewer bytes than were handed over makes libcurl fail the transfer. The data arrives
  // here already decompressed, so the limit of 8388608 bytes holds for the unpacked body too.
  if (body->size() + size * count > maxBody) return 0;  // stops the transfer
  body->append(data, size * count);
  return size * count;
}

// Asked about once a second while a transfer waits, and on every chunk: a
// stop asked for ends the transfer at once, whatever the log does.
int abortOnStop(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& asked = *static_cast<const std::function<bool()>*>(stopping);
  // An empty function counts as no stop; any nonzero result makes libcurl abort.
  return asked && asked() ? 1 : 0;
}

class CurlLogSource final : public LogSource {
 public:
  CurlLogSource(std::string url, CURL* easy, std::function<bool()> stopping)
      : url_(std::move(url)), easy_(easy), stopping_(std::move(stopping)) {}

  const std::string& url() const override { return url_; }

  std::expected<std::string, FetchFailure> get(std::string_view path) override {
    const std::string target = url_ + std::string(path);
    std::string body;
    CURL* easy = easy_.get();
    curl_easy_reset(easy);  // keeps the connection, drops the last call's options
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect therefore comes back as its own 3xx status and fails the check for 200 below.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // gzip if the server offers it
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tq-collect-mirror");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // libcurl leaves progress calls off by default; without this line abortOnStop would not run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abortOnStop);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stopping_);
    trustRootsFromEnvironment(easy);
    const CURLcode done = curl_easy_perform(easy);
    // Status 0 covers every failed transfer, even one cut off after its headers came.
    if (done != CURLE_OK)
      return std::unexpected(FetchFailure{0, target + ": " + curl_easy_strerror(done)});
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
      return std::unexpected(
          FetchFailure{status, target + ": odpowiedź HTTP " + std::to_string(status)});
    return body;
  }

 private:
  const std::string url_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  const std::function<bool()> stopping_;
};

}  // namespace

std::expected<std::unique_ptr<LogSource>, std::string> httpLogSource(
    std::string_view url, std::function<bool()> stopping) {
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  if (!base.starts_with("https://") && !base.starts_with("http://"))
    return std::unexpected("adres dziennika musi zaczynać się od https:// (lub http://): " +
                           std::string(url));
  if (auto trusted = checkTrustedRootsFromEnvironment(); !trusted)
    return std::unexpected(trusted.error());
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected("libcurl: nie można zainicjować");
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected("libcurl: brak pamięci");
  // From here the source's unique_ptr owns the handle and cleans it up.
  return std::make_unique<CurlLogSource>(std::move(base), easy, std::move(stopping));
}
