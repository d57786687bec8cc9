/*
 * Drives a real listener on a loopback port with clients in the same thread, so nothing is
 * accepted until a test runs the io_context through runUntil() or runFor(). The callback keeps
 * each socket with its slot in held_, and a test ends a connection by removing its entry, which
 * frees the place. The tests follow the loop through its limit, stop() and a failed accept; a
 * table at the end checks the address parser without a socket.
 */
#include "http/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct Held {
  tcp::socket socket;
  ConnectionSlot slot;
};

// A listener on 127.0.0.1 that keeps every connection it hands over (and so
// its slot) until the test lets it go.
class ListenerTest : public testing::Test {
 protected:
  void listen(ListenerPolicy policy) {
    listener_.emplace(io_, policy, [this](tcp::socket socket, ConnectionSlot slot) {
      held_.push_back({std::move(socket), std::move(slot)});
      ++accepted_;
    });
    // Port 0 avoids clashes with whatever else runs on the machine; the bound address tells which
    // port to connect to.
    const auto bound = listener_->listen({"127.0.0.1", 0});
    ASSERT_TRUE(bound) << bound.error();
    port_ = bound->port;
    listener_->start();
  }

  tcp::socket connect() {
    tcp::socket client(io_);
    // Blocking, yet it returns before the listener has accepted: the kernel completes the
    // connection and keeps it in the backlog.
    client.connect({net::ip::make_address("127.0.0.1"), port_});
    return client;
  }

  // Runs the listener's side until `done`, for 5 s at most.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) step();
    // Asked once more, so a condition met by the very last step still counts.
    return done();
  }

  // Long enough for a listener that wrongly goes on to accept what waits.
  void runFor(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) step();
  }

  // An io_context that ran out of work stays stopped, and run_for() would return at once without
  // the restart. A parked listener leaves no work at all, so the sleep keeps the callers' loops
  // from spinning.
  void step() {
    io_.restart();
    io_.run_for(10ms);
    if (io_.stopped()) std::this_thread::sleep_for(10ms);
  }

  // Members are destroyed from the last up: the listener first, then the held slots, which find no
  // listener to wake, and at the end io_, which the sockets and the listener use.
  net::io_context io_;
  // A slot has no move assignment, which erasing the front of a vector would need; a list drops
  // its front without moving the rest.
  std::list<Held> held_;
  std::size_t accepted_ = 0;
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(ListenerTest, AtTheLimitItWaitsUntilAConnectionEnds) {
  listen({.maxConnections = 2, .atLimit = AtLimit::wait});
  tcp::socket first = connect();
  tcp::socket second = connect();
  tcp::socket third = connect();  // in the kernel's backlog
  ASSERT_TRUE(runUntil([&] { return accepted_ == 2; }));
  // The third client is already waiting, so a loop that ignored the limit would take it in this
  // time.
  runFor(300ms);
  EXPECT_EQ(accepted_, 2u);

  // Dropping the slot lowers the count from 2 to 1 and posts accept(), which takes the third
  // client and brings it back to 2.
  held_.pop_front();  // its connection ends
  EXPECT_TRUE(runUntil([&] { return accepted_ == 3; }));
  runFor(100ms);
  EXPECT_EQ(accepted_, 3u);
}

TEST_F(ListenerTest, AtTheLimitItCanTurnConnectionsAway) {
  listen({.maxConnections = 1, .atLimit = AtLimit::turnAway});
  tcp::socket kept = connect();
  ASSERT_TRUE(runUntil([&] { return accepted_ == 1; }));

  tcp::socket turnedAway = connect();
  std::optional<boost::system::error_code> read;
  char byte = 0;
  // Asynchronous, because a blocking read would hold up the only thread that runs the listener.
  turnedAway.async_read_some(net::buffer(&byte, 1),
                             [&](boost::system::error_code error, std::size_t) { read = error; });
  ASSERT_TRUE(runUntil([&] { return read.has_value(); }));
  // The end of the stream shows that the connection was accepted and closed, not left waiting in
  // the backlog.
  EXPECT_EQ(*read, net::error::eof);
  EXPECT_EQ(accepted_, 1u);

  // The client turned away was never counted, so the count goes from 1 to 0 and the next one is
  // admitted.
  held_.pop_front();  // its slot is free again
  tcp::socket next = connect();
  EXPECT_TRUE(runUntil([&] { return accepted_ == 2; }));
}

TEST_F(ListenerTest, StopEndsTheLoopAndLeavesConnectionsOpen) {
  listen({.maxConnections = 4, .atLimit = AtLimit::wait});
  tcp::socket client = connect();
  ASSERT_TRUE(runUntil([&] { return accepted_ == 1; }));

  listener_->stop();
  io_.restart();
  // The aborted accept ends in onAccepted() without starting another. A loop still running would
  // keep io_ busy for the whole 5 s and leave it unstopped.
  io_.run_for(5s);  // returns at once when the listener leaves nothing to wait for
  EXPECT_TRUE(io_.stopped());

  tcp::socket late(io_);
  boost::system::error_code refused;
  late.connect({net::ip::make_address("127.0.0.1"), port_}, refused);
  EXPECT_EQ(refused, net::error::connection_refused);

  // A byte sent by the client still reaches the held socket, so stop() closed the listening socket
  // alone.
  net::write(client, net::buffer("x", 1));
  char byte = 0;
  EXPECT_EQ(net::read(held_.front().socket, net::buffer(&byte, 1)), 1u);
}

TEST_F(ListenerTest, AConnectionEndingAfterStopDoesNotStartItAgain) {
  listen({.maxConnections = 1, .atLimit = AtLimit::wait});
  tcp::socket first = connect();
  ASSERT_TRUE(runUntil([&] { return accepted_ == 1; }));
  tcp::socket waiting = connect();
  runFor(100ms);

  listener_->stop();
  // The loop was paused at its limit, so the freed slot does post accept(); the stop flag makes
  // that call return while a client is still in the backlog.
  held_.clear();
  io_.restart();
  io_.run_for(5s);
  EXPECT_TRUE(io_.stopped());
  EXPECT_EQ(accepted_, 1u);
}

// Keeps the process at its descriptor limit until it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    rlimit lowered = saved_;
    lowered.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &lowered);
    // Opens until open() fails, which leaves no descriptor for an accepted socket.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (const int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(ListenerTest, AfterAFailedAcceptItTriesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // Seen in the sanitizer build: with every descriptor taken the test
  // process ends without a report, so this runs in the plain build only.
  GTEST_SKIP() << "descriptors used up under AddressSanitizer";
#endif
  listen({.maxConnections = 4, .atLimit = AtLimit::wait, .reportAcceptErrors = true});
  // Connected before the descriptors run out, since the client needs one of its own.
  tcp::socket client = connect();
  testing::internal::CaptureStderr();
  {
    const DescriptorsUsedUp full;
    // With a retry every 100 ms, this leaves room for several failed accepts.
    runFor(350ms);
  }
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(accepted_, 0u);
  EXPECT_TRUE(reported.starts_with("tq-collect: Too many open files\n")) << reported;
  // The descriptors are free again, and the next retry takes the same client, which waited in the
  // backlog.
  EXPECT_TRUE(runUntil([&] { return accepted_ == 1; }));
}

TEST_F(ListenerTest, AnAddressInUseIsRefusedWithItsName) {
  listen({.maxConnections = 1});
  for (const bool firstAddressOnly : {false, true}) {
    Listener second(io_, {.maxConnections = 1, .firstAddressOnly = firstAddressOnly},
                    [](tcp::socket, ConnectionSlot) {});
    const auto bound = second.listen({"127.0.0.1", port_});
    ASSERT_FALSE(bound);
    const std::string expected =
        "nie można nasłuchiwać na 127.0.0.1:" + std::to_string(port_) + ": ";
    EXPECT_TRUE(bound.error().starts_with(expected)) << bound.error();
    // Something must follow the prefix: the system's reason.
    EXPECT_GT(bound.error().size(), expected.size());
  }
}

TEST(ListenAddress, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::string> host;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"localhost:0", "localhost", 0},
      {"[::1]:65535", "::1", 65535},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"127.0.0.1", std::nullopt},
      {":80", std::nullopt},
      {"::1:80", std::nullopt},  // IPv6 without its brackets
      {"[::1:80", std::nullopt},
      {"[]:80", std::nullopt},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:8a", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:+1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    // Refused rows name no host, and their port of 0 is not compared.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

}  // namespace
