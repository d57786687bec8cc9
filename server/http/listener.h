#pragma once

// One listening socket of an HTTP service: it binds the service's address,
// accepts connections and hands each one to the service, never more open at
// once than the service allows.

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <atomic>
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT", "[IPv6]:PORT"; port 0 lets the system choose.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// What the listener does with a connection beyond the limit.
enum class AtLimit {
  // Stop accepting until a connection ends: new ones wait in the kernel's
  // backlog, so that a request a proxy already sent on is not lost.
  wait,
  // Accept it and close it at once.
  turnAway,
};

struct ListenerPolicy {
  std::size_t maxConnections = 0;
  AtLimit atLimit = AtLimit::wait;
  bool reportAcceptErrors = false;  // on stderr, as "tq-collect: <reason>"
  bool firstAddressOnly = false;    // bind the first address a name resolves to, or fail
};

class Listener;

// Held by a connection while it is open; when it goes, the connection no
// longer counts against the limit. It may outlive the listener.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;  // would drop a slot uncounted
  ~ConnectionSlot();

 private:
  friend class Listener;
  struct Count;
  explicit ConnectionSlot(std::shared_ptr<Count> count) : count_(std::move(count)) {}
  std::shared_ptr<Count> count_;
};

class Listener {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Each accepted socket comes with a strand of its own, so `io` may run on
  // any number of threads.
  using Accepted = std::function<void(Socket, ConnectionSlot)>;

  Listener(boost::asio::io_context& io, ListenerPolicy policy, Accepted accepted);
  // Goes before `io`, and `io` runs no more after it: a pending accept refers to it.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the first address that takes it and listens; returns the bound one.
  std::expected<ListenAddress, std::string> listen(const ListenAddress& address);
  // Accepts until stop().
  void start();
  // Closes the listening socket; connections already handed over stay open.
  // Safe from any thread.
  void stop();

 private:
  friend class ConnectionSlot;
  void accept();
  void onAccepted(boost::system::error_code error, Socket socket);
  void retryLater(boost::system::error_code error);
  static void release(ConnectionSlot::Count& count);

  boost::asio::io_context& io_;
  const ListenerPolicy policy_;
  const Accepted accepted_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::atomic<bool> stopping_ = false;
  std::shared_ptr<ConnectionSlot::Count> count_;
};
