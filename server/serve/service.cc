#include "serve/service.h"

#include <sys/resource.h>

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <list>
#include <memory>

#include "hex.h"
#include "log/tile_format.h"
#include "serve/page.h"
#include "serve/request_body.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view badBodyText =
    R"(Nieprawidłowe zgłoszenie: oczekiwano {"sha256":"<64 cyfry szesnastkowe>"}.)";
constexpr std::string_view bodyTooLargeText = "Zgłoszenie jest za duże: najwyżej 1024 bajty.";
constexpr std::string_view headerTooLargeText = "Nagłówki żądania są za duże.";
constexpr std::string_view badRequestText = "Nieprawidłowe żądanie HTTP.";
constexpr std::string_view methodText = "Niedozwolona metoda.";
constexpr std::string_view notFoundText = "Nie ma takiej strony.";
constexpr std::string_view unknownChecksumText = "Nie ma zgłoszenia z tą sumą kontrolną.";
// A receipt was given, but the checkpoint that covers it is not published yet
// (it waits for the witnesses' cosignatures): a proof comes in a moment.
constexpr std::string_view unpublishedText =
    "Zgłoszenie jest w dzienniku, ale punkt kontrolny, który je obejmuje, nie jest jeszcze "
    "opublikowany. Spróbuj za chwilę.";
constexpr std::string_view readFailureText = "Nie udało się odczytać dziennika. Spróbuj ponownie.";
constexpr std::string_view readOnlyText =
    "Ten serwer przechowuje tylko kopię dziennika i nie przyjmuje zgłoszeń.";
constexpr std::string_view badTilePathText = "Nieprawidłowa ścieżka kafelka.";
constexpr std::string_view noTileText = "Nie ma takiego kafelka w dzienniku.";
// A full tile never changes; a partial one grows into a wider one.
constexpr std::string_view immutableCache = "public, max-age=31536000, immutable";
constexpr std::string_view noCache = "no-store";

class Service;

constexpr std::string_view plainText = "text/plain; charset=utf-8";

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string_view allow;  // for 405
  bool close = false;      // the connection cannot carry another request
  std::string_view contentType = plainText;
  bool page = false;  // the page or one of its assets: send the page's policy
  std::string_view cacheControl = noCache;
};

Reply textReply(unsigned status, std::string_view body) {
  return {static_cast<http::status>(status), std::string(body), {}, false};
}

Reply pageReply(std::string body, std::string_view contentType) {
  return {http::status::ok, std::move(body), {}, false, contentType, true};
}

Reply methodNotAllowed(std::string_view allow) {
  return {http::status::method_not_allowed, std::string(methodText), allow, false};
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// One client connection: read a request, answer it, and again while the
// client keeps the connection and the service runs.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Service& service);
  ~Session();
  void start();
  void stopIfIdle();

 private:
  void readRequest();
  void readRestOfRequest();
  void onRead(beast::error_code error);
  void route(http::request<http::string_body>& request);
  void registerChecksum(const std::string& body);
  void sendProof(std::string_view checksum);
  void withCheckpoint(std::function<Reply(std::string)> answer);
  void sendTile(const TileRequest& tile);
  // Completions from other threads come back to this connection's executor.
  std::function<void(Reply)> replyLater();
  void reply(Reply reply);
  void onWritten(beast::error_code error);
  void close();

  beast::tcp_stream stream_;
  Service& service_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool head_ = false;
  bool keepAlive_ = false;
  bool idle_ = false;  // waiting for a request's first bytes
  // When the current request was read, for the time to its answer.
  std::chrono::steady_clock::time_point readAt_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
};

class Service {
 public:
  Service(net::io_context& io, Sequencer* sequencer, ProofReader& proofs,
          const ServiceLimits& limits, PageFacts pageFacts, CollectMetrics* metrics)
      : pageFacts_(std::move(pageFacts)),
        io_(io),
        acceptor_(io),
        acceptRetry_(io),
        signals_(io, SIGINT, SIGTERM),
        sequencer_(sequencer),
        proofs_(proofs),
        limits_(limits),
        proofPool_(1),
        metrics_(metrics) {}

  std::expected<ListenAddress, std::string> listen(const ListenAddress& address);
  void run();

  const ServiceLimits& limits() const { return limits_; }
  net::io_context& io() { return io_; }
  const PageFacts& pageFacts() const { return pageFacts_; }
  Sequencer* sequencer() { return sequencer_; }  // none on a server that only keeps a copy
  ProofReader& proofs() { return proofs_; }
  net::thread_pool& proofPool() { return proofPool_; }
  bool stopping() const { return stopping_; }
  CollectMetrics* metrics() { return metrics_; }

  std::list<std::weak_ptr<Session>>::iterator enter(std::weak_ptr<Session> session) {
    return sessions_.insert(sessions_.end(), std::move(session));
  }
  void leave(std::list<std::weak_ptr<Session>>::iterator at) {
    sessions_.erase(at);
    if (acceptPaused_ && !stopping_) {
      acceptPaused_ = false;
      accept();
    }
  }

 private:
  void accept();
  void stop();

  const PageFacts pageFacts_;
  net::io_context& io_;
  tcp::acceptor acceptor_;
  net::steady_timer acceptRetry_;
  net::signal_set signals_;
  Sequencer* const sequencer_;
  ProofReader& proofs_;
  const ServiceLimits limits_;
  net::thread_pool proofPool_;
  CollectMetrics* const metrics_;
  std::list<std::weak_ptr<Session>> sessions_;
  bool stopping_ = false;
  bool acceptPaused_ = false;  // at the connection limit, until a session ends
};

Session::Session(tcp::socket socket, Service& service)
    : stream_(std::move(socket)),
      service_(service),
      buffer_(service.limits().headerBytes + service.limits().bodyBytes) {}

Session::~Session() {
  if (service_.metrics()) service_.metrics()->connectionClosed();
  service_.leave(registration_);
}

void Session::start() {
  if (service_.metrics()) service_.metrics()->connectionOpened();
  registration_ = service_.enter(weak_from_this());
  readRequest();
}

// An idle connection may wait for its next request longer than a started
// request may take to arrive in full.
void Session::readRequest() {
  if (service_.stopping()) return close();
  if (buffer_.size() > 0) return readRestOfRequest();
  idle_ = true;
  stream_.expires_after(service_.limits().idleConnection);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code error, std::size_t got) {
                            self->idle_ = false;
                            if (error) return self->close();
                            self->buffer_.commit(got);
                            self->readRestOfRequest();
                          });
}

void Session::readRestOfRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(service_.limits().headerBytes));
  parser_->body_limit(service_.limits().bodyBytes);
  stream_.expires_after(service_.limits().readRequest);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void Session::stopIfIdle() {
  beast::error_code ignored;
  if (idle_) stream_.socket().close(ignored);
}

bool isMalformedRequest(beast::error_code error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

void Session::onRead(beast::error_code error) {
  readAt_ = std::chrono::steady_clock::now();
  if (error == http::error::body_limit)
    return reply({http::status::payload_too_large, std::string(bodyTooLargeText), {}, true});
  if (error == http::error::header_limit || error == http::error::buffer_overflow)
    return reply(
        {http::status::request_header_fields_too_large, std::string(headerTooLargeText), {}, true});
  if (isMalformedRequest(error))
    return reply({http::status::bad_request, std::string(badRequestText), {}, true});
  if (error) return close();  // the client left, timed out, or the service stops
  http::request<http::string_body> request = parser_->release();
  head_ = request.method() == http::verb::head;
  keepAlive_ = request.keep_alive();
  route(request);
}

void Session::route(http::request<http::string_body>& request) {
  const std::string_view path = pathOf({request.target().data(), request.target().size()});
  const http::verb method = request.method();
  const bool read = method == http::verb::get || method == http::verb::head;
  if (path == "/") {
    if (method == http::verb::post) return registerChecksum(request.body());
    if (!read) return reply(methodNotAllowed("GET, HEAD, POST"));
    PageFacts facts = service_.pageFacts();
    return withCheckpoint([facts = service_.pageFacts()](std::string checkpoint) mutable {
      facts.checkpoint = std::move(checkpoint);
      return pageReply(pageHtml(facts), "text/html; charset=utf-8");
    });
  }
  if (path == "/checkpoint") {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return withCheckpoint([](std::string checkpoint) {
      return Reply{http::status::ok, std::move(checkpoint), {}, false};
    });
  }
  if (path.starts_with("/proof/")) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return sendProof(path.substr(std::string_view("/proof/").size()));
  }
  if (const auto tile = parseTileUrlPath(path);
      tile || tile.error() == TilePathProblem::malformed) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    if (!tile) return reply(textReply(400, badTilePathText));
    return sendTile(*tile);
  }
  if (const auto asset = pageAsset(path)) {
    if (!read) return reply(methodNotAllowed("GET, HEAD"));
    return reply(pageReply(std::string(asset->body), asset->contentType));
  }
  reply(textReply(404, notFoundText));
}

// The checkpoint the log publishes (the newest recorded, or with witnesses
// the newest they cosigned), from memory; on a copy, from the database, on
// the reader's thread.
void Session::withCheckpoint(std::function<Reply(std::string)> answer) {
  if (Sequencer* sequencer = service_.sequencer()) {
    const auto published = service_.proofs().published();
    return reply(answer(published ? *published : *sequencer->latestCheckpoint()));
  }
  net::post(service_.proofPool(), [this, answer = std::move(answer), later = replyLater()] {
    auto checkpoint = service_.proofs().latestCheckpoint();
    if (!checkpoint) {
      std::fprintf(stderr, "tq-collect: %s\n", checkpoint.error().c_str());
      return later(textReply(503, readFailureText));
    }
    later(answer(std::move(*checkpoint)));
  });
}

void Session::registerChecksum(const std::string& body) {
  if (!service_.sequencer()) return reply(textReply(503, readOnlyText));
  auto checksum = parseRegistrationBody(body);
  if (!checksum) return reply(textReply(400, badBodyText));
  service_.sequencer()->submit(
      std::move(*checksum), nowInSeconds(),
      [later = replyLater()](Answer answer) { later(textReply(answer.status, answer.body)); });
}

void Session::sendProof(std::string_view checksum) {
  auto lower = parseChecksum(checksum);
  if (!lower) return reply(textReply(404, notFoundText));
  net::post(service_.proofPool(), [this, lower = std::move(*lower), later = replyLater()] {
    const auto proof = service_.proofs().proofFor(lower);
    if (!proof) {
      std::fprintf(stderr, "tq-collect: %s\n", proof.error().c_str());
      return later(textReply(503, readFailureText));
    }
    if (proof->proof) return later(textReply(200, *proof->proof));
    if (!proof->unpublished) return later(textReply(404, unknownChecksumText));
    later(textReply(503, unpublishedText));
  });
}

void Session::sendTile(const TileRequest& tile) {
  net::post(service_.proofPool(), [this, tile, later = replyLater()] {
    auto body = service_.proofs().tile(tile);
    if (!body) {
      std::fprintf(stderr, "tq-collect: %s\n", body.error().c_str());
      return later(textReply(503, readFailureText));
    }
    if (!*body) return later(textReply(404, noTileText));
    Reply found{http::status::ok, std::move(**body), {}, false, "application/octet-stream"};
    found.cacheControl = tile.full() ? immutableCache : noCache;
    later(std::move(found));
  });
}

std::function<void(Reply)> Session::replyLater() {
  // The work guard keeps the service running until the answer is written.
  // The call gives its references away, so the session is never released on
  // the writer's or the reader's thread.
  return [self = shared_from_this(),
          guard = net::make_work_guard(service_.io())](Reply answer) mutable {
    const auto executor = self->stream_.get_executor();
    net::post(executor, [self = std::move(self), guard = std::move(guard),
                         answer = std::move(answer)]() mutable { self->reply(std::move(answer)); });
  };
}

void Session::reply(Reply answer) {
  if (service_.metrics())
    service_.metrics()->answered(static_cast<unsigned>(answer.status),
                                 std::chrono::steady_clock::now() - readAt_);
  response_ = {};
  response_.version(11);
  response_.result(answer.status);
  response_.set(http::field::content_type, std::string(answer.contentType));
  response_.set(http::field::cache_control, std::string(answer.cacheControl));
  response_.set("X-Content-Type-Options", "nosniff");
  if (answer.page) {
    response_.set("Content-Security-Policy", std::string(pageContentSecurityPolicy));
    response_.set("Referrer-Policy", "no-referrer");
  }
  if (!answer.allow.empty()) response_.set(http::field::allow, std::string(answer.allow));
  keepAlive_ = keepAlive_ && !answer.close && !service_.stopping();
  response_.keep_alive(keepAlive_);
  response_.content_length(answer.body.size());
  if (!head_) response_.body() = std::move(answer.body);
  head_ = false;
  stream_.expires_after(service_.limits().writeResponse);
  http::async_write(stream_, response_,
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->onWritten(error);
                    });
}

void Session::onWritten(beast::error_code error) {
  if (error || !keepAlive_) return close();
  readRequest();
}

void Session::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

std::expected<ListenAddress, std::string> Service::listen(const ListenAddress& address) {
  beast::error_code error;
  const auto ip = net::ip::make_address(address.host, error);
  std::vector<tcp::endpoint> endpoints;
  if (!error) {
    endpoints.emplace_back(ip, address.port);
  } else {
    tcp::resolver resolver(io_);
    const auto results = resolver.resolve(address.host, std::to_string(address.port), error);
    if (error)
      return std::unexpected("nie można ustalić adresu " + address.host + ": " + error.message());
    for (const auto& result : results) endpoints.push_back(result.endpoint());
  }
  for (const tcp::endpoint& endpoint : endpoints) {
    acceptor_.close(error);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error) continue;
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    return ListenAddress{bound.address().to_string(), bound.port()};
  }
  return std::unexpected("nie można nasłuchiwać na " + address.host + ":" +
                         std::to_string(address.port) + ": " + error.message());
}

void Service::run() {
  signals_.async_wait([this](beast::error_code error, int) {
    if (!error) stop();
  });
  accept();
  io_.run();
  proofPool_.join();
}

void Service::accept() {
  // At the limit, new connections wait in the kernel's backlog until a session
  // ends. Closing them instead would fail requests that nginx already sent on.
  if (sessions_.size() >= limits_.maxConnections) {
    acceptPaused_ = true;
    return;
  }
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (stopping_) return;
    if (error) {
      // Out of descriptors or memory: accepting again at once would spin.
      std::fprintf(stderr, "tq-collect: %s\n", error.message().c_str());
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait([this](beast::error_code) {
        if (!stopping_) accept();
      });
      return;
    }
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

void Service::stop() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  signals_.cancel(ignored);
  for (const auto& weak : sessions_)
    if (const auto session = weak.lock()) session->stopIfIdle();
}

}  // namespace

namespace {

// Every connection needs a descriptor: take all the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

namespace {

std::expected<void, std::string> serve(const ListenAddress& address, Sequencer* sequencer,
                                       ProofReader& proofs, const ServiceLimits& limits,
                                       PageFacts pageFacts,
                                       const std::function<void(const ListenAddress&)>& ready,
                                       CollectMetrics* metrics) {
  raiseDescriptorLimit();
  net::io_context io(1);
  Service service(io, sequencer, proofs, limits, std::move(pageFacts), metrics);
  const auto bound = service.listen(address);
  if (!bound) return std::unexpected(bound.error());
  ready(*bound);
  service.run();
  return {};
}

}  // namespace

std::expected<void, std::string> runService(const ListenAddress& address, Sequencer& sequencer,
                                            ProofReader& proofs, const ServiceLimits& limits,
                                            PageFacts pageFacts,
                                            const std::function<void(const ListenAddress&)>& ready,
                                            CollectMetrics* metrics) {
  return serve(address, &sequencer, proofs, limits, std::move(pageFacts), ready, metrics);
}

std::expected<void, std::string> runReadOnlyService(
    const ListenAddress& address, ProofReader& proofs, const ServiceLimits& limits,
    PageFacts pageFacts, const std::function<void(const ListenAddress&)>& ready) {
  return serve(address, nullptr, proofs, limits, std::move(pageFacts), ready, nullptr);
}
