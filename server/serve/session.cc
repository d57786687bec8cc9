#include "serve/session.h"

#include <cstdint>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view bodyTooLargeText = "Zgłoszenie jest za duże: najwyżej 1024 bajty.";
constexpr std::string_view headerTooLargeText = "Nagłówki żądania są za duże.";
constexpr std::string_view badRequestText = "Nieprawidłowe żądanie HTTP.";

Reply closingReply(http::status status, std::string_view body) {
  return {status, std::string(body), {}, true};
}

}  // namespace

void ServiceParts::stop() {
  stopping_ = true;
  for (const auto& weak : sessions_)
    if (const auto session = weak.lock()) session->stopIfIdle();
}

Session::Session(tcp::socket socket, ConnectionSlot slot, ServiceParts& service)
    : slot_(std::move(slot)),
      stream_(std::move(socket)),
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

void Session::stopIfIdle() {
  beast::error_code ignored;
  if (idle_) stream_.socket().close(ignored);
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
  limitRequest(*parser_, service_.limits());
  stream_.expires_after(service_.limits().readRequest);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void Session::onRead(beast::error_code error) {
  readAt_ = std::chrono::steady_clock::now();
  switch (readProblem(error)) {
    case ReadProblem::bodyTooLarge:
      return reply(closingReply(http::status::payload_too_large, bodyTooLargeText));
    case ReadProblem::headersTooLarge:
      return reply(closingReply(http::status::request_header_fields_too_large, headerTooLargeText));
    case ReadProblem::malformed:
      return reply(closingReply(http::status::bad_request, badRequestText));
    case ReadProblem::gone:
      return close();
    case ReadProblem::none:
      break;
  }
  const Request request = parser_->release();
  head_ = request.method() == http::verb::head;
  keepAlive_ = request.keep_alive();
  route(request);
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

void Session::close() { closeConnection(stream_); }
