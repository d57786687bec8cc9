#pragma once

// The log service's connections, inside serve/: what they share
// (`ServiceParts`) and one connection's course (`Session`).

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/listener.h"
#include "log/tile_format.h"
#include "serve/metrics.h"
#include "serve/page.h"
#include "serve/proofs.h"
#include "serve/sequencer.h"

class Session;

// What every connection of one service shares: the log's parts, the limits,
// and the connections open now, so that a stop can close the idle ones.
class ServiceParts {
 public:
  ServiceParts(boost::asio::io_context& io, Sequencer* sequencer, ProofReader& proofs,
               const ConnectionLimits& limits, PageFacts pageFacts, ServiceCounting* metrics)
      : pageFacts_(std::move(pageFacts)),
        io_(io),
        sequencer_(sequencer),
        proofs_(proofs),
        limits_(limits),
        proofPool_(1),
        metrics_(metrics) {}

  const ConnectionLimits& limits() const { return limits_; }
  boost::asio::io_context& io() { return io_; }
  const PageFacts& pageFacts() const { return pageFacts_; }
  Sequencer* sequencer() { return sequencer_; }  // none on a server that only keeps a copy
  ProofReader& proofs() { return proofs_; }
  boost::asio::thread_pool& proofPool() { return proofPool_; }
  bool stopping() const { return stopping_; }
  ServiceCounting* metrics() { return metrics_; }

  using Entry = std::list<std::weak_ptr<Session>>::iterator;
  Entry enter(std::weak_ptr<Session> session) {
    return sessions_.insert(sessions_.end(), std::move(session));
  }
  void leave(Entry at) { sessions_.erase(at); }
  // From now on every answer closes its connection; the idle ones close now.
  void stop();

 private:
  const PageFacts pageFacts_;
  boost::asio::io_context& io_;
  Sequencer* const sequencer_;
  ProofReader& proofs_;
  const ConnectionLimits limits_;
  boost::asio::thread_pool proofPool_;
  ServiceCounting* const metrics_;
  std::list<std::weak_ptr<Session>> sessions_;
  bool stopping_ = false;
};

inline constexpr std::string_view plainText = "text/plain; charset=utf-8";
inline constexpr std::string_view noCache = "no-store";

struct Reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string body;
  std::string_view allow;  // for 405
  bool close = false;      // the connection cannot carry another request
  std::string_view contentType = plainText;
  bool page = false;  // the page or one of its assets: send the page's policy
  std::string_view cacheControl = noCache;
};

inline Reply textReply(unsigned status, std::string_view body) {
  return {static_cast<boost::beast::http::status>(status), std::string(body), {}, false};
}

// One client connection: read a request, route it, reply, and again while
// the client keeps the connection and the service runs.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  Session(boost::asio::ip::tcp::socket socket, ConnectionSlot slot, ServiceParts& service);
  ~Session();
  void start();
  void stopIfIdle();

 private:
  // 1. Read: wait for a request's first bytes, then read it whole.
  void readRequest();
  void readRestOfRequest();
  void onRead(boost::beast::error_code error);

  // 2. Route (serve/routes.cc): each route replies at once, or later from
  //    the sequencer's or the reader's thread.
  void route(const Request& request);
  void registerChecksum(const std::string& body);
  void sendProof(std::string_view checksum, ProofReader::Against against);
  void withCheckpoint(std::function<Reply(std::string)> answer);
  void sendTile(const TileRequest& tile);
  void sendCosigned(std::uint64_t from);
  // Completions from other threads come back to this connection's executor.
  std::function<void(Reply)> replyLater();

  // 3. Reply, then read the next request or close.
  void reply(Reply reply);
  void onWritten(boost::beast::error_code error);
  void close();

  ConnectionSlot slot_;  // first, so that it goes last: the connection counts until closed
  boost::beast::tcp_stream stream_;
  ServiceParts& service_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  bool head_ = false;
  bool keepAlive_ = false;
  bool idle_ = false;  // waiting for a request's first bytes
  // When the current request was read, for the time to its answer.
  std::chrono::steady_clock::time_point readAt_;
  ServiceParts::Entry registration_;
};
