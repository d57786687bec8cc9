/*
 * Splits a "HOST:PORT" text into an address, binds it and runs an accept loop on one strand. A
 * count behind a mutex ties the loop to the slots it hands out: accepting a connection raises it,
 * and the slot's destructor lowers it. In wait mode a full count parks the loop, and the
 * destructor that frees a place posts it back. listen() comes before start(), which accepts on the
 * socket it bound, and stop() is final, since nothing resets its flag.
 */
#include "http/listener.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The connections open now, shared with their slots, which may end on any
// thread and after the listener.
struct ConnectionSlot::Count {
  std::mutex mutex;
  std::size_t open = 0;
  bool paused = false;           // at the limit (AtLimit::wait) until a connection ends
  Listener* listener = nullptr;  // none once it is gone
};

// A slot that was moved from has a null count, so a place is given back once, by the last holder.
ConnectionSlot::~ConnectionSlot() {
  if (count_) Listener::release(*count_);
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon separates the port, so "[::1]:65535" gives the host "[::1]" and the port text
  // "65535".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars reads "8a" as 8 and stops at the letter, so only the check on `end` refuses it.
  // 65536 fits an unsigned but would become 0 in the cast below.
  if (portText.empty() || error != std::errc{} || end != portText.data() + portText.size() ||
      port > 65535)
    return std::nullopt;
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

namespace {

// An IP address as it is; a name as the resolver gives it, in its order.
std::expected<std::vector<tcp::endpoint>, std::string> endpointsOf(const ListenAddress& address,
                                                                   net::io_context& io) {
  error_code error;
  const auto ip = net::ip::make_address(address.host, error);
  if (!error) return std::vector{tcp::endpoint(ip, address.port)};
  tcp::resolver resolver(io);
  // Blocks the calling thread until the resolver answers.
  const auto results = resolver.resolve(address.host, std::to_string(address.port), error);
  if (error || results.empty())
    return std::unexpected("nie można ustalić adresu " + address.host + ": " + error.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& result : results) endpoints.push_back(result.endpoint());
  return endpoints;
}

}  // namespace

Listener::Listener(net::io_context& io, ListenerPolicy policy, Accepted accepted)
    : io_(io),
      policy_(policy),
      accepted_(std::move(accepted)),
      strand_(net::make_strand(io)),
      acceptor_(strand_),
      retry_(strand_),
      count_(std::make_shared<ConnectionSlot::Count>()) {
  count_->listener = this;
}

Listener::~Listener() {
  // With the mutex held, a slot ending on another thread either posts before this or finds no
  // listener.
  const std::lock_guard lock(count_->mutex);
  count_->listener = nullptr;
}

std::expected<ListenAddress, std::string> Listener::listen(const ListenAddress& address) {
  auto endpoints = endpointsOf(address, io_);
  if (!endpoints) return std::unexpected(endpoints.error());
  // endpointsOf() returns at least one endpoint on success, so this only ever shortens the list.
  if (policy_.firstAddressOnly) endpoints->resize(1);
  error_code error;
  for (const tcp::endpoint& endpoint : *endpoints) {
    // An endpoint that failed may have left the acceptor open, and opening it again would then
    // fail.
    acceptor_.close(error);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error) continue;
    // For port 0 this is where the port the system chose becomes known.
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    return ListenAddress{bound.address().to_string(), bound.port()};
  }
  return std::unexpected("nie można nasłuchiwać na " + address.host + ":" +
                         std::to_string(address.port) + ": " + error.message());
}

void Listener::start() {
  net::dispatch(strand_, [this] { accept(); });
}

void Listener::stop() {
  // Set before the dispatch, so a handler already queued on the strand returns at its own check.
  stopping_ = true;
  net::dispatch(strand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
}

// On the strand.
void Listener::accept() {
  if (stopping_) return;
  if (policy_.atLimit == AtLimit::wait) {
    // The count is compared and `paused` set under one lock. Otherwise a slot ending in between
    // would see no pause, post nothing and leave the loop parked.
    const std::lock_guard lock(count_->mutex);
    if (count_->open >= policy_.maxConnections) {
      count_->paused = true;
      return;
    }
  }
  acceptor_.async_accept(net::make_strand(io_), [this](error_code error, Socket socket) {
    onAccepted(error, std::move(socket));
  });
}

void Listener::onAccepted(error_code error, Socket socket) {
  if (stopping_) return;
  if (error) return retryLater(error);
  bool admitted = false;
  {
    // Released before accepted_ runs: the service may drop the slot inside that call, and
    // release() takes the same mutex.
    const std::lock_guard lock(count_->mutex);
    admitted = count_->open < policy_.maxConnections;
    if (admitted) ++count_->open;
  }
  // One turned away closes as `socket` goes.
  if (admitted) accepted_(std::move(socket), ConnectionSlot(count_));
  accept();
}

void Listener::retryLater(error_code error) {
  // Out of descriptors or memory: accepting again at once would spin.
  if (policy_.reportAcceptErrors) std::fprintf(stderr, "tq-collect: %s\n", error.message().c_str());
  retry_.expires_after(std::chrono::milliseconds(100));
  // stop() cancels the wait, which still calls this handler; accept() then returns at its first
  // check.
  retry_.async_wait([this](error_code) { accept(); });
}

void Listener::release(ConnectionSlot::Count& count) {
  const std::lock_guard lock(count.mutex);
  --count.open;
  if (!count.paused || !count.listener) return;
  count.paused = false;
  // Posted, never run here: the slot may go inside the service's own call.
  Listener* const listener = count.listener;
  // accept() locks the mutex held here, so calling it directly would deadlock.
  net::post(listener->strand_, [listener] { listener->accept(); });
}
