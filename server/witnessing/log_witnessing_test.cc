/*
 * Checks the rules by which a log gathers its witnesses' cosignatures, heeds reports of larger
 * logs, judges witnesses' times and ends calls nobody answers. The first three run as tables: a
 * case gets a fresh object, its steps are fed to it in order, and what each call returns is
 * compared with the step's expectation, so a step's meaning depends on those before it. Notes and
 * lines are plain made-up text, since the gathering is compared by text alone. The last test opens
 * real sockets on the loopback address and runs the client's call on a second thread.
 */
#include "witnessing/log_witnessing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- quorum

// A checkpoint of `size`; `variant` stands for another root at that size.
std::string noteOf(std::uint64_t size, char variant = 'a') {
  // The signature comes last, so cosignature lines can be appended straight to the note, as
  // gatheredText does.
  return "log.example\n" + std::to_string(size) + "\nroot-" + variant + "\n\n— log sig\n";
}

// Witness, size and variant are all in the line, so one put on the wrong checkpoint shows in the
// comparison. `again` gives the same witness a different line for the same checkpoint: lineOf(1,
// 5, 'a', true) ends in "5a-again", which would show if it replaced the first.
std::string lineOf(std::size_t witness, std::uint64_t size, char variant = 'a',
                   bool again = false) {
  return "— w" + std::to_string(witness) + " " + std::to_string(size) + variant +
         (again ? "-again" : "") + "\n";
}

// One call of add and what it must return. The tables fill the fields by position, and the
// defaults mean that nothing changes: {0, 5} is witness 0 cosigning size 5 without effect.
struct Cosigned {
  std::size_t witness;
  std::uint64_t size;
  char variant = 'a';
  // What it changes: the size of the checkpoint as it then stands (0:
  // nothing), the witnesses whose first lines it carries, and whether it is
  // to be published (else an older one, only to keep). Plain members: GCC 12
  // with sanitizers takes a moved optional of them for uninitialized.
  std::uint64_t changedSize = 0;
  std::set<std::size_t> changedBy = {};
  bool newest = true;
  bool again = false;  // the witness's second line on that checkpoint
};

// The set iterates in ascending order, so the lines are expected by witness number, not by
// arrival: when witness 2 comes before witness 1, the text still has 1 first. The note has variant
// 'a', so a step that expects a change must be about that root.
std::string gatheredText(std::uint64_t size, const std::set<std::size_t>& witnesses) {
  std::string text = noteOf(size);
  for (const std::size_t witness : witnesses) text += lineOf(witness, size);
  return text;
}

// Both ends are included. Each step expects no change, which holds for a lone witness only while
// the quorum is above one.
std::vector<Cosigned> eachOf(std::size_t witness, std::uint64_t from, std::uint64_t to) {
  std::vector<Cosigned> steps;
  for (std::uint64_t size = from; size <= to; ++size) steps.push_back({witness, size});
  return steps;
}

// Sizes `from` to `to`, each published by witnesses 0 and 1.
std::vector<Cosigned> publishedByTwo(std::uint64_t from, std::uint64_t to) {
  std::vector<Cosigned> steps;
  for (std::uint64_t size = from; size <= to; ++size) {
    steps.push_back({0, size});
    // At quorum 2 the first line changes nothing; this one completes the quorum, so the checkpoint
    // is expected with both lines.
    steps.push_back({1, size, 'a', size, {0, 1}});
  }
  return steps;
}

std::vector<Cosigned> operator+(std::vector<Cosigned> first, const std::vector<Cosigned>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this function only, so the
// caller goes on with its next case.
void expectSteps(QuorumGathering& gathering, const char* what, const std::vector<Cosigned>& steps) {
  for (std::size_t step = 0; step < steps.size(); ++step) {
    const Cosigned& s = steps[step];
    const auto changed = gathering.add(s.witness, noteOf(s.size, s.variant), s.size,
                                       lineOf(s.witness, s.size, s.variant, s.again));
    const std::string where = std::string(what) + ", step " + std::to_string(step);
    // A changedSize of 0 means nothing is returned, so the tables use sizes from 1 up. A mismatch
    // ends the case, as later steps build on this one's state.
    ASSERT_EQ(changed.has_value(), s.changedSize != 0) << where;
    if (changed) {
      EXPECT_EQ(changed->note, gatheredText(s.changedSize, s.changedBy)) << where;
      EXPECT_EQ(changed->newest, s.newest) << where;
    }
  }
}

TEST(QuorumGathering, PublishesTheNewestCheckpointAQuorumCosigned) {
  const struct {
    const char* what;
    std::size_t quorum;
    // In the last case witness 0 alone cosigns sizes 1 to 20. Witness 1 then finds size 3 gone,
    // while size 5, the oldest of the last sixteen, still reaches its quorum.
    std::vector<Cosigned> steps;
  } cases[] = {
      {"two of three, and a late third line joins",
       2,
       {{0, 5}, {1, 5, 'a', 5, {0, 1}}, {2, 5, 'a', 5, {0, 1, 2}}}},
      {"witnesses on different checkpoints meet on the newer",
       2,
       {{0, 5}, {1, 6}, {0, 6, 'a', 6, {0, 1}}}},
      {"an older checkpoint never follows a newer one",
       2,
       {{0, 6}, {1, 6, 'a', 6, {0, 1}}, {0, 5}, {1, 5}, {2, 5}}},
      {"an older one gathered before the newer is dropped, though it reaches the quorum later",
       2,
       {{0, 5}, {0, 6}, {1, 6, 'a', 6, {0, 1}}, {1, 5}, {2, 5}}},
      {"quorum one: each witness alone, never backwards",
       1,
       {{0, 5, 'a', 5, {0}}, {1, 4}, {1, 7, 'a', 7, {1}}}},
      {"another root at the published size is refused",
       2,
       {{0, 5}, {1, 5, 'a', 5, {0, 1}}, {2, 5, 'b'}}},
      {"another root below a quorum does not mix with the first",
       2,
       {{0, 5, 'b'}, {1, 5}, {2, 5, 'a', 5, {1, 2}}}},
      {"a round far behind is forgotten; a recent one still gathers", 2,
       eachOf(0, 1, 20) + std::vector<Cosigned>{{1, 3}, {1, 5, 'a', 5, {0, 1}}}},
  };
  for (const auto& c : cases) {
    QuorumGathering gathering(3, c.quorum);
    expectSteps(gathering, c.what, c.steps);
  }
}

// What the quorum cosigned gathers every witness's first line, to keep: a
// line after the quorum joins, on the newest checkpoint (published again)
// or an older one (kept only), and a witness's later line never replaces
// its first.
TEST(QuorumGathering, KeepsEachWitnesssFirstLineAlsoAfterTheQuorum) {
  const struct {
    const char* what;
    // The repeated lines end in "-again", and a following step by another witness compares the
    // whole text, so it shows that the first line stayed. In the last case sizes 5 to 20 are the
    // last sixteen, so witness 2's line is refused at 4 and joins at 5.
    std::vector<Cosigned> steps;
  } cases[] = {
      {"a late line on an older checkpoint is kept, not published",
       {{0, 5},
        {1, 5, 'a', 5, {0, 1}},
        {0, 6},
        {1, 6, 'a', 6, {0, 1}},
        {2, 5, 'a', 5, {0, 1, 2}, false},
        {2, 6, 'a', 6, {0, 1, 2}}}},
      {"a witness's second line after the quorum changes nothing",
       {{0, 5}, {1, 5, 'a', 5, {0, 1}}, {0, 5, 'a', 0, {}, true, true}, {2, 5, 'a', 5, {0, 1, 2}}}},
      {"a witness's second line before the quorum counts once",
       {{0, 5}, {0, 5, 'a', 0, {}, true, true}, {1, 5, 'a', 5, {0, 1}}}},
      {"a late line within the last rounds joins; one further back is not taken",
       publishedByTwo(1, 20) +
           std::vector<Cosigned>{{2, 1}, {2, 4}, {2, 5, 'a', 5, {0, 1, 2}, false}}},
  };
  for (const auto& c : cases) {
    QuorumGathering gathering(3, 2);
    expectSteps(gathering, c.what, c.steps);
  }
}

// After a restart the kept checkpoint, sent again, takes only the lines of
// witnesses it lacks: the ones kept are the first.
TEST(QuorumGathering, ResumesWithTheKeptLines) {
  QuorumGathering gathering(3, 2);
  // The empty third entry says witness 2's line is missing, so hers is the one that can still
  // join. Size 4 then gets two lines, a full quorum, yet yields nothing because 5 is already
  // published; size 6 goes on as usual.
  gathering.resume(noteOf(5), 5, {lineOf(0, 5), lineOf(1, 5), ""});
  expectSteps(gathering, "resumed",
              {{0, 5, 'a', 0, {}, true, true},
               {1, 5, 'a', 0, {}, true, true},
               {2, 5, 'a', 5, {0, 1, 2}},
               {2, 4},
               {0, 4},
               {2, 6},
               {1, 6, 'a', 6, {1, 2}}});
}

// ---------------------------------------------------------------- larger sizes

TEST(LargerSizeReports, HaltOnlyWhenTheQuorumIsOutOfReach) {
  // `larger` is what the witness reports, `changed` what report must return; `reporting` and
  // `halted` describe the alarm afterwards.
  struct Step {
    std::size_t witness;
    std::optional<std::uint64_t> larger;
    bool changed;
    std::size_t reporting;
    bool halted;
  };
  // With three witnesses, registration halts once those not reporting are fewer than the quorum.
  // At quorum 2 one report leaves two, which is enough; a second leaves one and halts. At quorum 1
  // all three must report.
  const struct {
    const char* what;
    std::size_t quorum;
    std::vector<Step> steps;
  } cases[] = {
      {"one of three at quorum 2 alarms and never halts",
       2,
       {{0, 999'999'999, true, 1, false},
        {0, 999'999'999, false, 1, false},
        {0, 1'000'000'000, true, 1, false},
        {1, std::nullopt, false, 1, false},
        {0, std::nullopt, true, 0, false}}},
      {"two of three at quorum 2 halt, and one back resumes",
       2,
       {{0, 30, true, 1, false},
        {2, 31, true, 2, true},
        {2, 31, false, 2, true},
        {0, std::nullopt, true, 1, false}}},
      {"quorum 3 of 3: any one halts",
       3,
       {{1, 12, true, 1, true}, {1, std::nullopt, true, 0, false}}},
      {"quorum 1 of 3: only all three halt",
       1,
       {{0, 12, true, 1, false}, {1, 12, true, 2, false}, {2, 12, true, 3, true}}},
  };
  for (const auto& c : cases) {
    LargerSizeReports reports({"w0", "w1", "w2"}, c.quorum);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string where = std::string(c.what) + ", step " + std::to_string(i);
      // The log's size stays 10, so a change can come only from the witness's report: the same
      // size told twice returns false, a larger one returns true though the number reporting stays
      // at 1.
      EXPECT_EQ(reports.report(step.witness, step.larger, 10), step.changed) << where;
      EXPECT_EQ(reports.alarm().larger.size(), step.reporting) << where;
      EXPECT_EQ(reports.alarm().halted, step.halted) << where;
    }
  }
}

// ---------------------------------------------------------------- a witness's times

TEST(WitnessTimes, TakesNoTimeEarlierThanAtASmallerSizeNorFarAheadOfTheLog) {
  using Verdict = WitnessTimes::Verdict;
  // Seconds, as the differences in the cases show. The present is passed to judge, so the outcome
  // does not depend on the machine's clock.
  constexpr std::uint64_t now = 2'000'000'000;
  // Taken from the constant itself, so the cases at the bound follow it if it changes: now + ahead
  // is taken, one second more is not.
  constexpr std::uint64_t ahead = witnessClockAhead.count();
  constexpr std::uint64_t tenYears = 10ull * 365 * 24 * 3600;
  struct Step {
    std::uint64_t size;
    std::uint64_t time;
    // {} stands for a time that is taken. Otherwise it holds the verdict, the bound that was
    // broken and the size that set it: {backDated, now - 5, 5} means size 5 already had now - 5. A
    // time too far ahead names size 0.
    WitnessTimes::Judged judged;
  };
  const struct {
    const char* what;
    std::optional<LogWitnessing::KeptTime> kept;
    // A time is held against those of smaller sizes: size 6 may go from now - 50 back to now - 60,
    // since size 5 has now - 100. Size 7 must still reach now - 50, the later of the two. A
    // refused time leaves no trace, or the one ten years ahead would make now + 1 at size 2
    // back-dated.
    std::vector<Step> steps;
  } cases[] = {
      {"times growing with the sizes, the same time twice",
       std::nullopt,
       {{1, now - 10, {}}, {2, now - 10, {}}, {3, now, {}}}},
      {"an hour back at a larger size, then caught up",
       std::nullopt,
       {{5, now - 5, {}},
        {6, now - 3600, {Verdict::backDated, now - 5, 5}},
        {6, now - 6, {Verdict::backDated, now - 5, 5}},
        {6, now - 5, {}}}},
      {"the same size again, earlier than its first line but not than a smaller size's",
       std::nullopt,
       {{5, now - 100, {}},
        {6, now - 50, {}},
        {6, now - 60, {}},
        {6, now - 101, {Verdict::backDated, now - 100, 5}},
        {7, now - 55, {Verdict::backDated, now - 50, 6}}}},
      {"ten years ahead once, then honest",
       std::nullopt,
       {{1, now + tenYears, {Verdict::farAhead, now + ahead, 0}}, {1, now, {}}, {2, now + 1, {}}}},
      {"at the bound and just past it",
       std::nullopt,
       {{1, now + ahead, {}}, {2, now + ahead + 1, {Verdict::farAhead, now + ahead, 0}}}},
      {"the time kept before a restart holds",
       LogWitnessing::KeptTime{40, now - 20},
       {{41, now - 3600, {Verdict::backDated, now - 20, 40}}, {41, now - 20, {}}}},
  };
  for (const auto& c : cases) {
    WitnessTimes times;
    // Must come before the first judge, as after a restart: size 40 at now - 20 then bounds size
    // 41 from its first line.
    if (c.kept) times.resume(c.kept->size, c.kept->time);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(times.judge(step.size, step.time, now), step.judged) << c.what << ", step " << i;
    }
  }
}

// ---------------------------------------------------------------- a silent witness

// A witness that takes the connection and the request and never answers.
class SilentWitness {
 public:
  // Port 0 lets the system pick a free one, which getsockname reads back. If a step fails, port_
  // stays 0 and listening() tells the test, which asserts on it.
  SilentWitness() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentWitness() {
    // No peer exists when takeRequest was not called or accept failed.
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  // The object owns its sockets; a copy would close the same descriptors a second time.
  SilentWitness(const SilentWitness&) = delete;
  SilentWitness& operator=(const SilentWitness&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_ != 0; }

  // Returns once a request's first bytes arrived, so that the client waits for the reply.
  bool takeRequest() {
    pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
    // Waits at most ten seconds for a connection, so a client that never connects fails the test
    // and does not block it in accept.
    if (poll(&waiting, 1, 10'000) != 1) return false;
    peer_ = accept(listener_, nullptr, nullptr);
    char first[16];
    return peer_ >= 0 && recv(peer_, first, sizeof first, 0) > 0;
  }

 private:
  int listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

TEST(WitnessClient, ACallToASilentWitnessEndsAtItsTimeoutOrWhenInterrupted) {
  // One key serves all cases: the endpoint needs a verifier, but no reply ever comes to be checked
  // with it.
  const Cosigner key = *generateCosigner("witness.example/w1");
  enum class Interrupt { never, beforeTheCall, whileItWaits };
  const struct {
    const char* what;
    // A minute in the interrupted cases, so that a call that missed the interruption would end as
    // a timeout and fail the checks below.
    std::chrono::milliseconds timeout;
    Interrupt interrupt;
    std::string_view failure;
  } cases[] = {
      // A timeout is a kind of its own, apart from a connection that fails.
      {"its timeout", std::chrono::milliseconds(300), Interrupt::never, "Timeout"},
      {"interrupted while it waits", std::chrono::milliseconds(60'000), Interrupt::whileItWaits,
       "przerwano"},
      // stop() may come between two calls: the next one must not wait either.
      {"interrupted before the call", std::chrono::milliseconds(60'000), Interrupt::beforeTheCall,
       "przerwano"},
  };
  for (const auto& c : cases) {
    SilentWitness silent;
    ASSERT_TRUE(silent.listening()) << c.what;
    WitnessClient client(WitnessEndpoint{silent.url(), key.verifier}, c.timeout);
    if (c.interrupt == Interrupt::beforeTheCall) client.interrupt();
    // The outer optional tells whether the call returned, the inner expected how it ended. The
    // thread writes it and it is read only after join, so it needs no lock.
    std::optional<std::expected<WitnessAnswer, WitnessFailure>> answer;
    std::thread call([&] {
      answer = client.addCheckpoint({.oldSize = 0, .proof = {}, .checkpointNote = noteOf(1)});
    });
    // Kept and asserted after join: an ASSERT that returned earlier would destroy a joinable
    // std::thread, which terminates the whole program.
    bool taken = true;
    if (c.interrupt != Interrupt::beforeTheCall) taken = silent.takeRequest();
    if (c.interrupt == Interrupt::whileItWaits) client.interrupt();
    call.join();
    ASSERT_TRUE(taken) << c.what;
    ASSERT_TRUE(answer.has_value()) << c.what;
    ASSERT_FALSE(answer->has_value()) << c.what;
    // Status 0, as no HTTP reply arrived.
    EXPECT_EQ(answer->error().status, 0) << c.what;
    EXPECT_NE(answer->error().description.find(c.failure), std::string::npos)
        << c.what << ": " << answer->error().description;
    // An interrupted call counts as a network failure; the description is what tells it apart.
    EXPECT_EQ(answer->error().kind, c.interrupt == Interrupt::never ? WitnessFailureKind::timeout
                                                                    : WitnessFailureKind::network)
        << c.what;
  }
}

}  // namespace
