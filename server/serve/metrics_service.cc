#include "serve/metrics_service.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/listener.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view exposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::chrono::seconds exchangeLimit{10};
// Connections kept open at once: one more closes the oldest, so that
// connections left idle (by anyone on the machine) cannot starve a scrape,
// which sends its request at once and is answered in milliseconds.
constexpr std::size_t maxScrapers = 8;
// Past this the listener turns connections away before the service sees
// them: only a flood faster than the closing reaches it.
constexpr std::size_t maxAccepted = 64;

// One request and its answer, then the connection closes: scrapes are rare.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(tcp::socket socket, ConnectionSlot slot, const std::function<std::string()>& scrape)
      : slot_(std::move(slot)), stream_(std::move(socket)), scrape_(scrape) {}

  // Ends the exchange wherever it is; safe from any thread.
  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
  }

  void start() {
    parser_.header_limit(8 * 1024);
    parser_.body_limit(0);
    stream_.expires_after(exchangeLimit);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (!error) self->answer();
                     });
  }

 private:
  void answer() {
    const auto& request = parser_.get();
    const std::string_view target(request.target().data(), request.target().size());
    response_.version(11);
    response_.keep_alive(false);
    if (target.substr(0, target.find('?')) != "/metrics") {
      respond(http::status::not_found, "text/plain; charset=utf-8", "Not found.\n");
    } else if (request.method() != http::verb::get) {
      response_.set(http::field::allow, "GET");
      respond(http::status::method_not_allowed, "text/plain; charset=utf-8",
              "Method not allowed.\n");
    } else {
      respond(http::status::ok, exposition, scrape_());
    }
  }

  void respond(http::status status, std::string_view type, std::string body) {
    response_.result(status);
    response_.set(http::field::content_type, std::string(type));
    response_.set(http::field::cache_control, "no-store");
    response_.content_length(body.size());
    response_.body() = std::move(body);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  ConnectionSlot slot_;  // first, so that it goes last: the connection counts until closed
  beast::tcp_stream stream_;
  const std::function<std::string()>& scrape_;
  beast::flat_buffer buffer_{16 * 1024};
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

struct MetricsListener::State {
  explicit State(std::function<std::string()> scrape)
      : scrape(std::move(scrape)),
        listener(io, scrapers(), [this](tcp::socket socket, ConnectionSlot slot) {
          auto exchange =
              std::make_shared<Exchange>(std::move(socket), std::move(slot), this->scrape);
          keep(exchange);
          exchange->start();
        }) {}

  // Past the hard limit a connection is turned away rather than queued.
  static ListenerPolicy scrapers() {
    return {.maxConnections = maxAccepted, .atLimit = AtLimit::turnAway, .firstAddressOnly = true};
  }

  // The newest maxScrapers exchanges stay; an older one still open is closed.
  void keep(const std::shared_ptr<Exchange>& exchange) {
    const std::lock_guard lock(openMutex);
    std::erase_if(open, [](const std::weak_ptr<Exchange>& kept) { return kept.expired(); });
    while (open.size() >= maxScrapers) {
      if (const auto oldest = open.front().lock()) oldest->close();
      open.pop_front();
    }
    open.push_back(exchange);
  }

  std::mutex openMutex;
  std::deque<std::weak_ptr<Exchange>> open;  // oldest first

  // Exchanges left in the io_context refer to `scrape`: it outlives it.
  std::function<std::string()> scrape;
  net::io_context io{1};
  Listener listener;
  ListenAddress bound;
  std::thread thread;
};

std::expected<std::unique_ptr<MetricsListener>, std::string> MetricsListener::start(
    const ListenAddress& address, std::function<std::string()> scrape) {
  auto state = std::make_unique<State>(std::move(scrape));
  const auto bound = state->listener.listen(address);
  if (!bound) return std::unexpected("--metrics: " + bound.error());
  state->bound = *bound;
  state->listener.start();
  state->thread = std::thread([&io = state->io] { io.run(); });
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(state)));
}

MetricsListener::MetricsListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

MetricsListener::~MetricsListener() {
  state_->io.stop();
  state_->thread.join();
}

const ListenAddress& MetricsListener::bound() const { return state_->bound; }

std::expected<std::optional<ListenAddress>, std::string> metricsAddress(const std::string* given) {
  if (!given || given->empty()) return std::nullopt;
  const auto address = parseListenAddress(*given);
  if (!address) return std::unexpected("nieprawidłowy adres --metrics (HOST:PORT): " + *given);
  return address;
}

std::expected<CollectMetrics::Storage, std::string> sampleStorage(const std::string& db) {
  CollectMetrics::Storage storage;
  for (const std::string& path : {db, db + "-wal"}) {
    struct stat file {};
    if (stat(path.c_str(), &file) == 0)
      storage.databaseBytes += static_cast<std::uint64_t>(file.st_size);
    else if (errno != ENOENT || path == db)
      return std::unexpected(path + ": " + std::strerror(errno));
  }
  struct statvfs system {};
  if (statvfs(db.c_str(), &system) != 0) return std::unexpected(db + ": " + std::strerror(errno));
  storage.freeBytes = static_cast<std::uint64_t>(system.f_bavail) * system.f_frsize;
  return storage;
}
