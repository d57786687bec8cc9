#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "curl_library.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int pollIntervalMs = 100;

using EasyHandle = std::unique_ptr<CURL, decltype(CurlLibrary::curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(CurlLibrary::curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(CurlLibrary::curl_slist_free_all)>;

// What the callbacks learn during one exchange.
struct Progress {
  std::string body;
  bool headersComplete = false;  // a final (non-1xx) header block has ended
  int blockStatus = 0;           // status of the header block being read
  std::optional<Clock::time_point> handshakeStarted;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& progress = *static_cast<Progress*>(user);
  const std::size_t length = size * count;
  const std::size_t room = maxAnswerBodySize - progress.body.size();
  progress.body.append(data, std::min(length, room));
  return length <= room ? length : CURL_WRITEFUNC_ERROR;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& progress = *static_cast<Progress*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    progress.blockStatus = blank == std::string_view::npos
                               ? 0
                               : std::atoi(std::string(line.substr(blank + 1)).c_str());
  } else if ((line == "\r\n" || line == "\n") && progress.blockStatus >= 200) {
    progress.headersComplete = true;
  }
  return size * count;
}

// Called just before the TLS handshake begins, after any proxy tunnel is up.
CURLcode onTlsSetup(CURL*, void*, void* user) {
  static_cast<Progress*>(user)->handshakeStarted = Clock::now();
  return CURLE_OK;
}

bool handshakePending(const CurlLibrary& curl, CURL* easy) {
  curl_off_t appConnect = 0;
  curl.curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  return appConnect == 0;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// OpenSSL programs take their roots from SSL_CERT_FILE and SSL_CERT_DIR when
// set; libcurl itself does not look at them. Either one set replaces the
// system's roots: null clears libcurl's built-in bundle or directory, which
// would otherwise still be trusted beside it.
void setTrustedRoots(const CurlLibrary& curl, CURL* easy) {
  const std::string file = environmentValue("SSL_CERT_FILE");
  const std::string dir = environmentValue("SSL_CERT_DIR");
  if (file.empty() && dir.empty()) return;
  curl.curl_easy_setopt(easy, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl.curl_easy_setopt(easy, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
}

HeaderList buildHeaders(const CurlLibrary& curl, const TransportRequest& request) {
  // Empty values remove libcurl's own Accept and Expect.
  curl_slist* list = curl.curl_slist_append(nullptr, "Accept:");
  list = curl.curl_slist_append(list, "Expect:");
  if (request.body)
    list = curl.curl_slist_append(list, ("Content-Type: " + request.body->contentType).c_str());
  if (request.referer)
    list = curl.curl_slist_append(list, ("Referer: " + *request.referer).c_str());
  return HeaderList(list, curl.curl_slist_free_all);
}

class CurlTransport : public Transport {
 public:
  CurlTransport() : library_(CurlLibrary::load()) {
    if (library_)
      userAgent_ =
          std::string("libcurl/") + (*library_)->curl_version_info(CURLVERSION_NOW)->version;
  }

  std::expected<TransportResponse, TransportError> exchange(
      const TransportRequest& request) override;

 private:
  void configure(CURL* easy, const TransportRequest& request, const curl_slist* headers,
                 Progress& progress, char* errorText) const;

  std::expected<std::unique_ptr<CurlLibrary>, std::string> library_;
  std::string userAgent_;
};

void CurlTransport::configure(CURL* easy, const TransportRequest& request,
                              const curl_slist* headers, Progress& progress,
                              char* errorText) const {
  const CurlLibrary& curl = **library_;
  curl.curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                        static_cast<long>(std::max<long long>(1, request.timeLimit.count())));
  curl.curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl.curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  setTrustedRoots(curl, easy);
  curl.curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl.curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl.curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
  curl.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The route is decided by the caller: "" keeps libcurl off the environment.
  curl.curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
  curl.curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl.curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.body) {
    curl.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->bytes.data());
    curl.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body->bytes.size()));
  } else {
    curl.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                          request.method == "GET" ? nullptr : request.method.c_str());
    curl.curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &progress);
  curl.curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl.curl_easy_setopt(easy, CURLOPT_HEADERDATA, &progress);
  curl.curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsSetup);
  curl.curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &progress);
  curl.curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
}

std::expected<TransportResponse, TransportError> CurlTransport::exchange(
    const TransportRequest& request) {
  if (!library_)
    return std::unexpected(TransportError{TransportError::Kind::other, library_.error()});
  const CurlLibrary& curl = **library_;
  const EasyHandle easy(curl.curl_easy_init(), curl.curl_easy_cleanup);
  const MultiHandle multi(curl.curl_multi_init(), curl.curl_multi_cleanup);
  if (!easy || !multi)
    return std::unexpected(TransportError{TransportError::Kind::other, "out of memory"});
  const HeaderList headers = buildHeaders(curl, request);
  Progress progress;
  char errorText[CURL_ERROR_SIZE] = "";
  configure(easy.get(), request, headers.get(), progress, errorText);

  // The multi loop lets the handshake alone be timed, which libcurl has no option for.
  curl.curl_multi_add_handle(multi.get(), easy.get());
  bool handshakeTimedOut = false;
  for (int running = 1; running != 0;) {
    curl.curl_multi_perform(multi.get(), &running);
    if (running == 0) break;
    if (progress.handshakeStarted && handshakePending(curl, easy.get()) &&
        Clock::now() - *progress.handshakeStarted >= request.tlsHandshakeLimit) {
      handshakeTimedOut = true;
      break;
    }
    curl.curl_multi_poll(multi.get(), nullptr, 0, pollIntervalMs, nullptr);
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (const CURLMsg* message = curl.curl_multi_info_read(multi.get(), &queued))
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  curl.curl_multi_remove_handle(multi.get(), easy.get());

  if (handshakeTimedOut)
    return std::unexpected(TransportError{TransportError::Kind::tlsHandshakeTimeout, {}});
  if (result != CURLE_OK && !progress.headersComplete) {
    const auto kind = result == CURLE_OPERATION_TIMEDOUT ? TransportError::Kind::timeLimit
                                                         : TransportError::Kind::other;
    return std::unexpected(
        TransportError{kind, errorText[0] != '\0' ? errorText : curl.curl_easy_strerror(result)});
  }

  TransportResponse response;
  long status = 0;
  curl.curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  curl_header* location = nullptr;
  if (curl.curl_easy_header(easy.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK)
    response.location = location->value;
  response.body = std::move(progress.body);
  return response;
}

}  // namespace

std::unique_ptr<Transport> makePlatformTransport() { return std::make_unique<CurlTransport>(); }
