/*
 * Serves add-checkpoint over HTTP: a request is read, its signatures are checked, the store
 * decides on it, and the reply carries a cosignature, a size or a refusal. Each connection is a
 * session that alternates between one read and one write and keeps itself alive through its
 * pending handlers. The sessions share one witness object, whose mutex lets a single request at a
 * time reach the store and the tally, while signature checks run in parallel. The service binds
 * its address, reports that it is ready, and then runs a small pool of threads until a signal
 * stops it.
 */
#include "witness/witness_service.h"

// clang-format off
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format on
#include <algorithm>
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

#include "http/connection.h"
#include "http/listener.h"
#include "witness/cosigning_tally.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view plainText = "text/plain; charset=utf-8";
// Marks a reply whose body is nothing but a size in decimal and a newline, such as "12\n".
constexpr std::string_view sizeType = "text/x.tlog.size";
constexpr std::string_view addCheckpointPath = "/add-checkpoint";

// 63 proof lines and a checkpoint with its signatures fit in a body many times over.
constexpr ConnectionLimits witnessLimits{.maxConnections = 256,
                                         .headerBytes = 8 * 1024,
                                         .bodyBytes = 64 * 1024,
                                         .idleConnection = std::chrono::seconds(30),
                                         .readRequest = std::chrono::seconds(10),
                                         .writeResponse = std::chrono::seconds(10)};
// Requests are answered on these threads, and one waiting for its turn at the store holds its
// thread, so at most four are worked on at once.
constexpr unsigned witnessThreads = 4;

WitnessReply text(unsigned status, std::string_view line) {
  return {status, std::string(plainText), std::string(line) + "\n"};
}

// Called only for submissions whose signatures were accepted, so unsigned junk does not fill the
// log. The note is left out for a 409 that carries a size.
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
  // Keeps references only, the callback included, so everything passed in must outlive this
  // object.
  Witness(WitnessStore& store, const TrustedLogs& logs, const Cosigner& cosigner,
          const std::function<void(const WitnessReply&)>& answered)
      : store_(store), logs_(logs), cosigner_(cosigner), answered_(answered) {}

  // Called without the mutex and from any worker thread, so the callback must stand calls that
  // overlap.
  void counted(const WitnessReply& reply) const {
    if (answered_) answered_(reply);
  }

  WitnessReply answer(std::string_view body) {
    // Anyone may send a body: parsing it and checking its signatures takes
    // no turn, so a flood of junk does not hold up the logs.
    const auto submission = authenticateRequest(body, logs_);
    if (!submission) return submission.error();
    // The time is read in turn; the store keeps it from going back.
    const std::lock_guard lock(mutex_);
    // Seconds since 1970. A clock set before that gives a negative count, which would turn into a
    // huge unsigned number, so it is raised to 0 below.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    WitnessReply reply =
        answerSubmission(*submission, store_, cosigner_,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())));
    if (reply.status == 200) tell(*submission);
    return reply;
  }

 private:
  // Must be called with mutex_ held, as answer does: tally_ has no lock of its own.
  void tell(const SignedSubmission& submission) {
    const auto lines = tally_.cosigned(submission.checkpoint.origin, submission.checkpoint.size,
                                       CosigningTally::Clock::now());
    if (lines) std::fputs(lines->c_str(), stderr);
  }

  std::mutex mutex_;
  CosigningTally tally_;
  WitnessStore& store_;
  const TrustedLogs& logs_;
  const Cosigner& cosigner_;
  const std::function<void(const WitnessReply&)>& answered_;
};

// Must be owned by a shared_ptr before readRequest is called, because shared_from_this needs one.
// Each pending handler holds a copy; once none is left, the session is destroyed and its slot goes
// with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ConnectionSlot slot, Witness& witness)
      : slot_(std::move(slot)), stream_(std::move(socket)), witness_(witness) {}

  void readRequest() {
    // A Beast parser serves one message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request; in that case the 10 s limit applies at once
    // instead of the 30 s one.
    parser_.emplace();
    limitRequest(*parser_, witnessLimits);
    // A connection may wait for its next request longer than a request may
    // take to arrive; the shorter limit starts once its first bytes are in.
    stream_.expires_after(buffer_.size() > 0 ? witnessLimits.readRequest
                                             : witnessLimits.idleConnection);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) {
          if (error) return self->onRead(error);
          // The body gets 10 s of its own, counted from the end of the headers.
          self->stream_.expires_after(witnessLimits.readRequest);
          http::async_read(self->stream_, self->buffer_, *self->parser_,
                           [self](beast::error_code error, std::size_t) { self->onRead(error); });
        });
  }

 private:
  void onRead(beast::error_code error) {
    // After a request that could not be read whole, the position in the stream is unknown, so
    // these replies close the connection. With a peer that is gone there is nobody to answer, and
    // nothing is counted.
    switch (readProblem(error)) {
      case ReadProblem::bodyTooLarge:
        return reply(text(413, "Żądanie jest za duże."), true);
      case ReadProblem::headersTooLarge:
        return reply(text(431, "Nagłówki żądania są za duże."), true);
      case ReadProblem::malformed:
        return reply(text(400, "Nieprawidłowe żądanie HTTP."), true);
      case ReadProblem::gone:
        return closeConnection(stream_);
      case ReadProblem::none:
        break;
    }
    const auto& request = parser_->get();
    keepAlive_ = request.keep_alive();
    const std::string_view target(request.target().data(), request.target().size());
    // The query is ignored: "/add-checkpoint?x=1" matches, "/add-checkpoint/x" does not. Without a
    // '?', find returns npos and substr takes the whole target.
    if (target.substr(0, target.find('?')) != addCheckpointPath)
      return reply(text(404, "Nie ma takiej strony."), false);
    if (request.method() != http::verb::post) {
      // Makes reply add the Allow header that goes with a 405; reply clears the flag again, so it
      // does not reach the next response.
      allow_ = true;
      return reply(text(405, "Niedozwolona metoda."), false);
    }
    // The body is passed as a view into parser_, which stays in place until the next readRequest.
    // The call runs to its end here, so the view does not outlive it.
    reply(witness_.answer(request.body()), false);
  }

  void reply(WitnessReply answer, bool close) {
    // Comes first because the body is moved out of answer further down.
    witness_.counted(answer);
    // The response is a member because async_write uses it until its handler runs; it must not be
    // touched before then. Resetting it drops the headers of the previous reply.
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
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    response_.prepare_payload();
    stream_.expires_after(witnessLimits.writeResponse);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        // The next request is read only after this reply is written, so replies
                        // leave in the order of the requests.
                        if (error || !self->keepAlive_) return closeConnection(self->stream_);
                        self->readRequest();
                      });
  }

  ConnectionSlot slot_;  // first, so that it goes last: the connection counts until closed
  beast::tcp_stream stream_;
  Witness& witness_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keepAlive_ = false;
  bool allow_ = false;
};

}  // namespace

// Both halves in one call, with the time given by the caller. It takes no lock, unlike
// Witness::answer, which locks between them.
WitnessReply answerAddCheckpoint(std::string_view body, const TrustedLogs& logs,
                                 WitnessStore& store, const Cosigner& cosigner, std::uint64_t now) {
  const auto submission = authenticateRequest(body, logs);
  if (!submission) return submission.error();
  return answerSubmission(*submission, store, cosigner, now);
}

std::expected<SignedSubmission, WitnessReply> authenticateRequest(std::string_view body,
                                                                  const TrustedLogs& logs) {
  // A failure here is already a complete reply, with its status and reason as plain text, and can
  // be sent as it is.
  auto submission = authenticateSubmission(body, logs);
  if (!submission)
    return std::unexpected(text(submission.error().status, submission.error().reason));
  return std::move(*submission);
}

WitnessReply answerSubmission(const SignedSubmission& submission, WitnessStore& store,
                              const Cosigner& cosigner, std::uint64_t now) {
  // The judgement runs inside the store's update, on the tree the store holds for this origin. The
  // result has two layers: the outer fails when the store does, the inner when the submission is
  // refused.
  const auto decided = store.update(submission.checkpoint.origin, submission.request.checkpointNote,
                                    now, [&](const std::optional<WitnessedTree>& stored) {
                                      return judgeSubmission(submission, stored);
                                    });
  if (!decided) {
    std::fprintf(stderr, "tq-collect: %s\n", decided.error().c_str());
    return text(503, "Świadek nie może teraz zapisać punktu kontrolnego. Spróbuj ponownie.");
  }
  if (!*decided) {
    const Refusal& refusal = decided->error();
    if (refusal.witnessSize) {
      // A log that does not know what the witness holds (after its restart)
      // learns it here: only a log behind the witness is refused.
      const bool catchingUp = submission.checkpoint.size >= *refusal.witnessSize;
      if (!catchingUp) logRefusal(submission, refusal);
      return {refusal.status, std::string(sizeType), std::to_string(*refusal.witnessSize) + "\n",
              catchingUp};
    }
    logRefusal(submission, refusal);
    return text(refusal.status, refusal.reason);
  }
  // Signs with the time that came back from the store, not with now, so that the cosignature
  // agrees with what was recorded.
  return {200, std::string(plainText),
          cosign(submission.checkpointText, (*decided)->time, cosigner)};
}

// Blocks until SIGINT or SIGTERM and returns an error only if the address cannot be bound; in that
// case ready is not called.
std::expected<void, std::string> runWitnessService(
    const ListenAddress& address, WitnessStore& store, const TrustedLogs& logs,
    const Cosigner& cosigner, const std::function<void(const ListenAddress&)>& ready,
    const std::function<void(const WitnessReply&)>& answered) {
  // Declared before the context: sessions it still holds when it ends refer to it.
  Witness witness(store, logs, cosigner, answered);
  net::io_context io(static_cast<int>(witnessThreads));
  // Past the limit a connection is closed at once.
  Listener listener(
      io, {.maxConnections = witnessLimits.maxConnections, .atLimit = AtLimit::turnAway},
      [&witness](tcp::socket socket, ConnectionSlot slot) {
        std::make_shared<Session>(std::move(socket), std::move(slot), witness)->readRequest();
      });
  const auto bound = listener.listen(address);
  if (!bound) return std::unexpected(bound.error());
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code error, int) {
    if (error) return;
    // No new connections first, then every run() is made to return. Replies still being written
    // are dropped, not finished.
    listener.stop();
    io.stop();
  });
  // Called once the address is bound and the signals are handled, but before connections are
  // accepted.
  ready(*bound);
  listener.start();
  std::vector<std::jthread> workers;
  // Counts from 1 because the calling thread is the fourth: three workers here and the run()
  // below. Being declared last, they are joined first on return, before the listener, the context
  // and the witness they use are destroyed.
  for (unsigned i = 1; i < witnessThreads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  return {};
}
