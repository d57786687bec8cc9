/*
 * Sends one checkpoint to a witness over HTTP and turns the reply into a cosignature, a size or a
 * classified failure. parseWitnessEndpoint builds the endpoint; addCheckpoint sets up the easy
 * handle, Connection::perform and await drive it on the multi handle while collect gathers the
 * body, and interpretWitnessReply judges status, type and body. Both handles and the interrupted
 * flag sit in one heap-allocated Connection, which interrupt() reaches from another thread. Once
 * set, the flag is not cleared, so the client takes no more calls.
 */
#include "witnessing/witness_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>

#include "http/outgoing_trust.h"

namespace {

constexpr std::size_t maxReplyBytes = 64 * 1024;
constexpr std::string_view sizeType = "text/x.tlog.size";

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Reply {
  std::string body;
  bool tooLarge = false;
};

// libcurl calls this for each piece of the body, `target` being the CURLOPT_WRITEDATA pointer. A
// piece that would pass the limit is refused whole, so the body stays within 65,536 bytes: with
// 65,000 held, 536 more fit and 537 do not.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& reply = *static_cast<Reply*>(target);
  const std::size_t bytes = size * count;
  if (reply.body.size() + bytes > maxReplyBytes) {
    reply.tooLarge = true;
    return 0;  // ends the transfer
  }
  reply.body.append(data, bytes);
  return bytes;
}

// Cuts the parameters and any spaces before them, so "text/x.tlog.size ; charset=utf-8" compares
// equal to sizeType.
std::string_view mediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (contentType.ends_with(' ')) contentType.remove_suffix(1);
  return contentType;
}

std::string firstLine(std::string_view body) {
  return std::string(body.substr(0, std::min<std::size_t>(body.find('\n'), 200)));
}

std::expected<WitnessAnswer, WitnessFailure> sizeReply(std::string_view body) {
  std::uint64_t size = 0;
  const bool newline = body.ends_with('\n');
  const std::string_view digits = newline ? body.substr(0, body.size() - 1) : body;
  // from_chars takes no sign or leading space here and reports overflow as an error, but it stops
  // quietly at the first non-digit: "12a" gives 12 with `end` before the "a", hence the check that
  // all of `digits` was used.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // "0\n" gives 0 and "12\n" gives 12, while "12", "\n" and "012\n" are refused.
  if (!newline || digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() > 1 && digits[0] == '0'))
    return std::unexpected(WitnessFailure{409, "świadek podał nieprawidłowy rozmiar", 0,
                                          WitnessFailureKind::badReply});
  return WitnessAtSize{size};
}

// A witness's reply is its signature lines for the checkpoint's own text.
std::expected<WitnessAnswer, WitnessFailure> cosignedReply(std::string_view body,
                                                           std::string_view checkpointNote,
                                                           const CosignatureVerifier& verifier) {
  const std::string_view text = noteText(checkpointNote);
  std::optional<Cosignature> taken;
  std::size_t dropped = 0;
  while (!body.empty()) {
    // A last line without a newline runs to the body's end; both minimums keep the cuts inside the
    // view then.
    const std::size_t end = std::min(body.find('\n'), body.size());
    const std::string_view line = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    // Once a line is taken, the rest are counted without being parsed or verified. The `continue`
    // keeps the taken line itself out of the count.
    if (!taken)
      if (const auto parsed = parseSignatureLine(line))
        if ((taken = cosignatureBy(text, *parsed, verifier))) continue;
    ++dropped;
  }
  if (!taken)
    return std::unexpected(WitnessFailure{200, "brak kontrasygnaty klucza " + verifier.name,
                                          dropped, WitnessFailureKind::badReply});
  return WitnessCosigned{std::move(*taken), dropped};
}

// Plain HTTP cannot leave this machine when the host is a loopback one; a
// cosignature verifies either way, but anyone on a network path could forge
// the unsigned parts of an answer.
bool namesLoopback(const std::string& url) {
  const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return false;
  // libcurl returns the host as an allocated string, so it is copied and then freed with
  // curl_free. It comes without user info or port, and an IPv6 host keeps its brackets.
  const std::string name = host;
  curl_free(host);
  in_addr address{};
  // inet_pton accepts nothing but a whole dotted address, so a name that merely begins like one
  // fails. ntohl puts the first octet in the top byte, and the shift leaves it alone to compare
  // with 127.
  return name == "localhost" || name == "[::1]" ||
         (::inet_pton(AF_INET, name.c_str(), &address) == 1 &&
          (ntohl(address.s_addr) >> 24) == 127);
}

WitnessFailureKind statusKind(long status) {
  if (status >= 500 && status < 600) return WitnessFailureKind::httpServer;
  if (status >= 400 && status < 500) return WitnessFailureKind::httpClient;
  return WitnessFailureKind::httpOther;
}

}  // namespace

std::string_view witnessFailureKindName(WitnessFailureKind kind) {
  switch (kind) {
    case WitnessFailureKind::timeout:
      return "timeout";
    case WitnessFailureKind::network:
      return "network";
    case WitnessFailureKind::httpClient:
      return "http_4xx";
    case WitnessFailureKind::httpServer:
      return "http_5xx";
    case WitnessFailureKind::httpOther:
      return "http_other";
    case WitnessFailureKind::badReply:
      return "bad_reply";
    case WitnessFailureKind::refused:
      return "refused";
    case WitnessFailureKind::clock:
      return "clock";
    case WitnessFailureKind::local:
      return "local";
  }
  return "network";
}

std::expected<WitnessEndpoint, std::string> parseWitnessEndpoint(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos)
    return std::unexpected("świadek: oczekiwano KLUCZ@URL, a jest " + std::string(text));
  auto verifier = parseCosignatureVerifierKey(text.substr(0, at));
  if (!verifier) return std::unexpected("klucz świadka: " + verifier.error());
  const std::string url(text.substr(at + 1));
  if (!url.starts_with("https://") && !(url.starts_with("http://") && namesLoopback(url)))
    return std::unexpected(
        "adres świadka musi zaczynać się od https:// (http:// tylko na tym komputerze: "
        "127.0.0.0/8, [::1], localhost): " +
        url);
  return WitnessEndpoint{url, std::move(*verifier)};
}

std::expected<WitnessAnswer, WitnessFailure> interpretWitnessReply(
    long status, std::string_view contentType, std::string_view body,
    std::string_view checkpointNote, const CosignatureVerifier& verifier) {
  if (status == 200) return cosignedReply(body, checkpointNote, verifier);
  // A 409 of another media type falls through to the general failure and counts as httpClient,
  // even if its body is a number.
  if (status == 409 && mediaType(contentType) == sizeType) return sizeReply(body);
  return std::unexpected(WitnessFailure{
      status, "świadek odpowiedział " + std::to_string(status) + ": " + firstLine(body), 0,
      statusKind(status)});
}

// The call runs on a multi handle of its own so that interrupt() can wake
// its wait (curl_multi_wakeup); CURLOPT_TIMEOUT_MS still bounds it.
struct WitnessClient::Connection {
  std::unique_ptr<CURL, EasyCleanup> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiCleanup> multi{curl_multi_init()};
  std::atomic<bool> interrupted{false};
  // Stays CURLE_OK when a call fails outside the transfer, by interruption or a multi handle
  // error; addCheckpoint then reports the kind as network.
  CURLcode result = CURLE_OK;  // the last transfer's, when it failed

  // The transfer's outcome, or why it did not finish.
  std::expected<void, std::string> perform();
  std::expected<void, std::string> await();
};

std::expected<void, std::string> WitnessClient::Connection::perform() {
  if (interrupted.load()) return std::unexpected("przerwano: serwer się zatrzymuje");
  if (const CURLMcode added = curl_multi_add_handle(multi.get(), easy.get()); added != CURLM_OK)
    return std::unexpected(curl_multi_strerror(added));
  auto done = await();
  // Runs on success and failure alike: a handle still attached could not be added again by the
  // next call, and removal ends a transfer cut off midway.
  curl_multi_remove_handle(multi.get(), easy.get());
  return done;
}

std::expected<void, std::string> WitnessClient::Connection::await() {
  int running = 1;
  while (true) {
    if (interrupted.load()) return std::unexpected("przerwano: serwer się zatrzymuje");
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code == CURLM_OK && running == 0) break;
    // Sleeps until a socket is ready, a libcurl timer is due, interrupt() wakes it or a second has
    // passed; the loop then checks the flag before going on.
    if (code == CURLM_OK) code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (code != CURLM_OK) return std::unexpected(curl_multi_strerror(code));
  }
  int queued = 0;
  // A running count of 0 says only that the transfer ended; its message tells whether it
  // succeeded. The result is copied because the message does not outlive the handle's removal in
  // perform().
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
    if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
      result = message->data.result;
      return std::unexpected(curl_easy_strerror(result));
    }
  return {};
}

WitnessClient::WitnessClient(WitnessEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)),
      timeout_(timeout),
      connection_(std::make_unique<Connection>()) {}

WitnessClient::~WitnessClient() = default;
WitnessClient::WitnessClient(WitnessClient&&) noexcept = default;
WitnessClient& WitnessClient::operator=(WitnessClient&&) noexcept = default;

std::expected<WitnessAnswer, WitnessFailure> WitnessClient::addCheckpoint(
    const AddCheckpointRequest& request) {
  CURL* easy = connection_->easy.get();
  if (!easy || !connection_->multi)
    return std::unexpected(WitnessFailure{0, "libcurl: brak pamięci"});
  std::string url = endpoint_.url;
  while (url.ends_with('/')) url.pop_back();
  url += "/add-checkpoint";
  // libcurl does not copy the POST body or the header list, so `body`, `headers` and `reply` must
  // live until perform() returns. The next call's reset drops the pointers left in the handle.
  const std::string body = formatAddCheckpointBody(request);
  // The empty "Expect:" removes that header, so libcurl does not hold a larger body back while
  // waiting for a 100 Continue.
  const std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(
      curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8"), "Expect:"));
  Reply reply;
  curl_easy_reset(easy);  // keeps the connection, drops the last call's options
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A name server that never answers keeps getaddrinfo, on libcurl's
  // resolver thread, for as long as resolv.conf allows (a minute or more).
  // Without this, a timed-out or interrupted call joins that thread, so the
  // timeout and a stopping log would both wait for the resolver; with it the
  // thread is left to end on its own.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // A redirect comes back as its own 3xx status and ends as httpOther; the checkpoint is not sent
  // on to another host.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tq-collect");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  trustRootsFromEnvironment(easy);
  connection_->result = CURLE_OK;
  const auto done = connection_->perform();
  // Tested before `done`: collect's refusal also fails the transfer, with a write error, which
  // would otherwise be reported as network.
  if (reply.tooLarge)
    return std::unexpected(
        WitnessFailure{0, "odpowiedź świadka jest za duża", 0, WitnessFailureKind::badReply});
  if (!done)
    return std::unexpected(WitnessFailure{0, "świadek " + endpoint_.url + ": " + done.error(), 0,
                                          connection_->result == CURLE_OPERATION_TIMEDOUT
                                              ? WitnessFailureKind::timeout
                                              : WitnessFailureKind::network});
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Stays null when the reply has no Content-Type; a string_view must not be built from null,
  // hence the empty string below.
  const char* contentType = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
  return interpretWitnessReply(status, contentType ? contentType : "", reply.body,
                               request.checkpointNote, endpoint_.verifier);
}

void WitnessClient::interrupt() {
  // The flag is set before the wakeup so that await() sees it when the poll returns; the other way
  // round, it could go back to sleep for up to a second.
  connection_->interrupted.store(true);
  if (connection_->multi) curl_multi_wakeup(connection_->multi.get());
}
