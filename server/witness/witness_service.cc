#include "witness/witness_service.h"

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view plainText = "text/plain; charset=utf-8";
constexpr std::string_view sizeType = "text/x.tlog.size";
constexpr std::string_view addCheckpointPath = "/add-checkpoint";

struct Limits {
  std::size_t maxConnections = 256;
  std::size_t headerBytes = 8 * 1024;
  // 63 proof lines and a checkpoint with its signatures fit many times over.
  std::size_t bodyBytes = 64 * 1024;
  std::chrono::seconds idleConnection{30};
  std::chrono::seconds readRequest{10};
  std::chrono::seconds writeResponse{10};
  unsigned threads = 4;
};

WitnessReply text(unsigned status, std::string_view line) {
  return {status, std::string(plainText), std::string(line) + "\n"};
}

void logRefusal(const SignedSubmission& submission, const Refusal& refusal) {
  // A signed checkpoint that does not extend what was cosigned may be
  // evidence of a fork: keep it in the log.
  std::fprintf(stderr, "tq-collect: odmowa %u dla %s o rozmiarze %llu: %s\n%s", refusal.status,
               submission.checkpoint.origin.c_str(),
               static_cast<unsigned long long>(submission.checkpoint.size), refusal.reason.c_str(),
               refusal.status == 409 && refusal.witnessSize
                   ? ""
                   : submission.request.checkpointNote.c_str());
}

// The state every connection shares; requests that reach the store take turns.
class Witness {
 public:
  Witness(WitnessStore& store, const TrustedLogs& logs, const Cosigner& cosigner)
      : store_(store), logs_(logs), cosigner_(cosigner) {}

  WitnessReply answer(std::string_view body) {
    // Anyone may send a body: parsing it and checking its signatures takes
    // no turn, so a flood of junk does not hold up the logs.
    const auto submission = authenticateRequest(body, logs_);
    if (!submission) return submission.error();
    // The time is read in turn and never goes back, even when the clock is
    // stepped back, so that a later cosignature never carries an earlier
    // time than one for a smaller tree.
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    lastTime_ =
        std::max(lastTime_, static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())));
    return answerSubmission(*submission, store_, cosigner_, lastTime_);
  }

 private:
  std::mutex mutex_;
  std::uint64_t lastTime_ = 0;  // of the newest cosignature
  WitnessStore& store_;
  const TrustedLogs& logs_;
  const Cosigner& cosigner_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Witness& witness, const Limits& limits,
          std::atomic<std::size_t>& connections)
      : stream_(std::move(socket)), witness_(witness), limits_(limits), connections_(connections) {
    ++connections_;
  }
  ~Session() { --connections_; }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    parser_->body_limit(limits_.bodyBytes);
    // A connection may wait for its next request longer than a request may
    // take to arrive; the shorter limit starts once its first bytes are in.
    stream_.expires_after(buffer_.size() > 0 ? limits_.readRequest : limits_.idleConnection);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) {
          if (error) return self->onRead(error);
          self->stream_.expires_after(self->limits_.readRequest);
          http::async_read(self->stream_, self->buffer_, *self->parser_,
                           [self](beast::error_code error, std::size_t) { self->onRead(error); });
        });
  }

 private:
  void onRead(beast::error_code error) {
    if (error == http::error::body_limit) return reply(text(413, "Żądanie jest za duże."), true);
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
      return reply(text(431, "Nagłówki żądania są za duże."), true);
    if (error == http::error::end_of_stream || error == http::error::partial_message ||
        error == net::error::eof || error == beast::error::timeout ||
        error == net::error::operation_aborted)
      return close();
    if (error.category() == http::make_error_code(http::error::bad_method).category())
      return reply(text(400, "Nieprawidłowe żądanie HTTP."), true);
    if (error) return close();
    const auto& request = parser_->get();
    keepAlive_ = request.keep_alive();
    const std::string_view target(request.target().data(), request.target().size());
    if (target.substr(0, target.find('?')) != addCheckpointPath)
      return reply(text(404, "Nie ma takiej strony."), false);
    if (request.method() != http::verb::post) {
      allow_ = true;
      return reply(text(405, "Niedozwolona metoda."), false);
    }
    reply(witness_.answer(request.body()), false);
  }

  void reply(WitnessReply answer, bool close) {
    response_ = {};
    response_.version(11);
    response_.result(static_cast<http::status>(answer.status));
    response_.set(http::field::content_type, answer.contentType);
    response_.set(http::field::cache_control, "no-store");
    if (allow_) response_.set(http::field::allow, "POST");
    allow_ = false;
    keepAlive_ = keepAlive_ && !close;
    response_.keep_alive(keepAlive_);
    response_.body() = std::move(answer.body);
    response_.prepare_payload();
    stream_.expires_after(limits_.writeResponse);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error || !self->keepAlive_) return self->close();
                        self->readRequest();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Witness& witness_;
  const Limits& limits_;
  std::atomic<std::size_t>& connections_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keepAlive_ = false;
  bool allow_ = false;
};

class Listener {
 public:
  Listener(net::io_context& io, Witness& witness, const Limits& limits,
           std::atomic<std::size_t>& connections)
      : io_(io),
        acceptor_(net::make_strand(io)),
        retry_(acceptor_.get_executor()),
        witness_(witness),
        limits_(limits),
        connections_(connections) {}

  std::expected<ListenAddress, std::string> listen(const ListenAddress& address) {
    beast::error_code error;
    const auto ip = net::ip::make_address(address.host, error);
    std::vector<tcp::endpoint> endpoints;
    if (!error) {
      endpoints.emplace_back(ip, address.port);
    } else {
      tcp::resolver resolver(acceptor_.get_executor());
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

  void accept() {
    acceptor_.async_accept(
        net::make_strand(io_), [this](beast::error_code error, tcp::socket socket) {
          if (!acceptor_.is_open()) return;
          if (error) {
            // Out of descriptors: accepting again at once would spin.
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](beast::error_code) { accept(); });
            return;
          }
          if (connections_ < limits_.maxConnections)
            std::make_shared<Session>(std::move(socket), witness_, limits_, connections_)
                ->readRequest();
          accept();
        });
  }

  void stop() {
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    });
  }

 private:
  net::io_context& io_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  Witness& witness_;
  const Limits& limits_;
  std::atomic<std::size_t>& connections_;
};

}  // namespace

WitnessReply answerAddCheckpoint(std::string_view body, const TrustedLogs& logs,
                                 WitnessStore& store, const Cosigner& cosigner, std::uint64_t now) {
  const auto submission = authenticateRequest(body, logs);
  if (!submission) return submission.error();
  return answerSubmission(*submission, store, cosigner, now);
}

std::expected<SignedSubmission, WitnessReply> authenticateRequest(std::string_view body,
                                                                  const TrustedLogs& logs) {
  auto submission = authenticateSubmission(body, logs);
  if (!submission)
    return std::unexpected(text(submission.error().status, submission.error().reason));
  return std::move(*submission);
}

WitnessReply answerSubmission(const SignedSubmission& submission, WitnessStore& store,
                              const Cosigner& cosigner, std::uint64_t now) {
  const auto decided = store.update(submission.checkpoint.origin, submission.request.checkpointNote,
                                    [&](const std::optional<WitnessedTree>& stored) {
                                      return judgeSubmission(submission, stored);
                                    });
  if (!decided) {
    std::fprintf(stderr, "tq-collect: %s\n", decided.error().c_str());
    return text(503, "Świadek nie może teraz zapisać punktu kontrolnego. Spróbuj ponownie.");
  }
  if (!*decided) {
    const Refusal& refusal = decided->error();
    logRefusal(submission, refusal);
    if (refusal.witnessSize)
      return {refusal.status, std::string(sizeType), std::to_string(*refusal.witnessSize) + "\n"};
    return text(refusal.status, refusal.reason);
  }
  return {200, std::string(plainText), cosign(submission.checkpointText, now, cosigner)};
}

std::expected<void, std::string> runWitnessService(
    const ListenAddress& address, WitnessStore& store, const TrustedLogs& logs,
    const Cosigner& cosigner, const std::function<void(const ListenAddress&)>& ready) {
  // Declared before the context: sessions it still holds when it ends count
  // themselves out of `connections` and refer to `witness`.
  const Limits limits;
  std::atomic<std::size_t> connections{0};
  Witness witness(store, logs, cosigner);
  net::io_context io(static_cast<int>(limits.threads));
  Listener listener(io, witness, limits, connections);
  const auto bound = listener.listen(address);
  if (!bound) return std::unexpected(bound.error());
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code error, int) {
    if (error) return;
    listener.stop();
    io.stop();
  });
  ready(*bound);
  listener.accept();
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < limits.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  return {};
}
