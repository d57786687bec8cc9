#pragma once

// The log's side of its witnesses. Each witness has a thread of its own, so
// a silent one holds up no other. At most once an interval (at once when
// idle) the newest recorded checkpoint becomes the round's; every thread
// that is free sends it to its witness, with the consistency proof from the
// size the witness holds, and the newest checkpoint that a quorum cosigned
// is published. Witnesses stuck in an older call join the next round, so
// the others keep agreeing on one checkpoint. Tree nodes are read on a
// connection of its own, so the writer and the receipts never wait for a
// witness.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/cosigned_page.h"
#include "store/store.h"
#include "witnessing/witness_client.h"
#include "witnessing/witness_times.h"

// The sentence a registration gets while so many witnesses hold a larger log
// that no quorum can cosign this one.
inline constexpr std::string_view logBehindText =
    "Dziennik jest nieaktualny: świadkowie widzieli więcej wpisów. Rejestracja wstrzymana.";

struct WitnessingSettings {
  std::vector<WitnessEndpoint> witnesses;
  std::size_t quorum = 0;
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds interval{1000};  // between two rounds at most once
  // How long a stopping log waits for the quorum to cosign its last
  // receipts: a round begins within an interval of the last commit, a
  // witness still in the round before takes it after at most its timeout and
  // answers within another, and a failed call is tried again an interval
  // later (8 s), with 2 s to spare. It fits systemd's stop timeout of the
  // shipped unit (deploy/systemd/tq-collect.service, 30 s).
  std::chrono::milliseconds stopWait{10000};
};

// What witnesses say they hold for this log above its own size. Nobody
// signed such a size (a witness's 409 names it bare), so alone it proves
// nothing and stops nothing: it is an alarm. Only once so many distinct
// witnesses report one that fewer than the quorum are left can no
// checkpoint the log signs ever be cosigned again; registration halts then.
struct WitnessAlarm {
  struct Report {
    std::string witness;
    std::uint64_t size = 0;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> larger;  // in the order the witnesses were given
  std::uint64_t logSize = 0;   // the log's own when the last was reported
  bool halted = false;
  bool operator==(const WitnessAlarm&) const = default;
};

// Keeps each witness's last report and decides when registration halts.
class LargerSizeReports {
 public:
  LargerSizeReports(std::vector<std::string> witnesses, std::size_t quorum);

  // Witness number `witness` holds `larger` above the log's `logSize`, or
  // (nullopt) cosigned or holds no more than the log. True when the alarm changed.
  bool report(std::size_t witness, std::optional<std::uint64_t> larger, std::uint64_t logSize);
  const WitnessAlarm& alarm() const { return alarm_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::uint64_t>> larger_;
  std::size_t quorum_;
  WitnessAlarm alarm_;
};

// What the witnessing tells serve, each on a witness's thread.
struct WitnessingEvents {
  std::function<void(const WitnessAlarm&)> alarmChanged;
  // A checkpoint a quorum cosigned, with each witness's line gathered for it
  // so far (a late one included): to keep, merged with what is kept of its
  // size, for a restart and the deadline's proofs.
  std::function<void(const std::string&)> cosigned;
  // A witness's reply carried lines besides the one taken (see WitnessCosigned).
  std::function<void(const std::string& witness, std::size_t lines)> linesDropped;
  // A round's call to a witness ended: in its cosignature (no failure), or
  // failed. A call cut short by stop() is not told.
  std::function<void(const std::string& witness, std::optional<WitnessFailureKind> failure)> called;
};

// serve's --witness VKEY@URL values and --witness-quorum K (default: all).
std::expected<WitnessingSettings, std::string> witnessingSettings(
    std::span<const std::string> endpoints, const std::string* quorum);

// Gathers the witnesses' cosignatures of each checkpoint and says what to
// publish: the newest checkpoint that `quorum` witnesses cosigned, never an
// older one after it. What was published is kept, and a witness's line that
// comes after that (its first on that checkpoint) joins it, as long as the
// checkpoint is among the last lateCosignedSizes rounds gathered.
class QuorumGathering {
 public:
  QuorumGathering(std::size_t witnesses, std::size_t quorum);

  // A checkpoint a quorum cosigned, with the first line of each witness that did.
  struct Cosigned {
    std::string note;
    bool newest = false;  // the one to publish; else an older one with a late line
  };

  // Witness number `witness` cosigned `note` (of tree size `size`) with
  // `line`: the checkpoint as it then stands, when the line is new on a
  // checkpoint a quorum cosigned. A witness's first line on a checkpoint stays.
  std::optional<Cosigned> add(std::size_t witness, const std::string& note, std::uint64_t size,
                              std::string line);

  // What a quorum cosigned before a restart: `note` of `size` (the log's
  // signature alone) was published with `lines` (by witness; empty: none).
  void resume(const std::string& note, std::uint64_t size, std::vector<std::string> lines);

 private:
  struct Checkpoint {
    std::string note;
    std::vector<std::string> lines;  // by witness; empty: not cosigned by it
    bool published = false;          // a quorum cosigned it
  };

  static std::string withLines(const Checkpoint& checkpoint);
  void forgetOldest();

  std::size_t witnesses_;
  std::size_t quorum_;
  std::map<std::uint64_t, Checkpoint> bySize_;  // below the published size: published ones only
  std::optional<std::uint64_t> published_;
};

class LogWitnessing {
 public:
  // `reader` is a read-only connection to the log's database, `checkpoint`
  // the newest recorded one (signed by the log), `cosigned` the newest that
  // a quorum cosigned before, if kept: it is published until a newer one is.
  // Nothing is sent before start().
  // `keptTimes` (by witness, if any) is each witness's newest kept line's
  // size and time, for WitnessTimes.
  struct KeptTime {
    std::uint64_t size = 0;
    std::uint64_t time = 0;
    bool operator==(const KeptTime&) const = default;
  };
  LogWitnessing(WitnessingSettings settings, std::unique_ptr<Store> reader, std::string checkpoint,
                std::optional<std::string> cosigned = std::nullopt,
                const std::vector<std::optional<KeptTime>>& keptTimes = {});
  ~LogWitnessing();
  LogWitnessing(const LogWitnessing&) = delete;
  LogWitnessing& operator=(const LogWitnessing&) = delete;

  void start(WitnessingEvents events);

  // Waits until every witness has answered (or failed) once (true), or
  // until `deadline` or stop() (false).
  bool awaitFirstAnswers(std::chrono::steady_clock::time_point deadline);

  // A newer checkpoint is recorded (cheap: wakes the threads).
  void recorded(const std::string& checkpointNote);

  // The newest checkpoint a quorum cosigned, with their cosignature lines;
  // until there is one, the log-signed checkpoint at start.
  std::shared_ptr<const std::string> published() const;

  // Waits until the published checkpoint covers `size` entries (true), or
  // until `deadline` or stop() (false).
  bool awaitPublished(std::uint64_t size, std::chrono::steady_clock::time_point deadline);

  // The witnesses that reported a larger log, as it stands.
  WitnessAlarm alarm() const;

  // Joins every thread, cutting short any call a witness keeps waiting.
  void stop();

 private:
  struct Witness {
    Witness(std::size_t number, WitnessClient client) : number(number), client(std::move(client)) {}

    std::size_t number = 0;
    WitnessClient client;
    std::uint64_t size = 0;  // what it holds for the log, as far as known
    // The round's checkpoint it last cosigned (or found it holds newer).
    std::shared_ptr<const std::string> settled;
    std::chrono::steady_clock::time_point retryAt{};  // after a failed call
    // The kinds of failure said since it last cosigned: each is said once.
    std::vector<WitnessFailureKind> said;
    WitnessTimes times;
    WitnessTimes::Verdict timesSaid = WitnessTimes::Verdict::taken;  // said once until it changes
    bool answered = false;                                           // a first call is over
    std::thread thread;
  };
  using Clock = std::chrono::steady_clock;

  void run(Witness& witness);
  std::shared_ptr<const std::string> roundFor(Witness& witness, std::unique_lock<std::mutex>& lock);
  bool send(Witness& witness, const std::shared_ptr<const std::string>& note);
  std::optional<Cosignature> ask(Witness& witness, const std::string& note, std::uint64_t size);
  bool timely(Witness& witness, std::uint64_t size, const Cosignature& cosignature);
  void gather(const Witness& witness, const std::string& note, const Cosignature& cosignature);
  void countDropped(const Witness& witness, std::size_t lines) const;
  void reportSize(const Witness& witness, std::optional<std::uint64_t> larger);
  std::expected<std::vector<MerkleHash>, std::string> proof(std::uint64_t oldSize,
                                                            std::uint64_t newSize);
  void recovered(Witness& witness, std::uint64_t size);
  void failed(Witness& witness, WitnessFailureKind kind);
  void complain(Witness& witness, WitnessFailureKind kind, const std::string& problem);
  bool stopping() const;
  std::uint64_t newestSize() const;

  const WitnessingSettings settings_;
  std::mutex readerMutex_;  // a Store connection is for one thread at a time
  std::unique_ptr<Store> reader_;
  std::vector<std::unique_ptr<Witness>> witnesses_;
  WitnessingEvents events_;
  std::mutex alarmMutex_;  // one change of the alarm told at a time, in order

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const std::string> newest_;  // recorded, signed by the log
  std::shared_ptr<const std::string> round_;   // what every witness is sent now
  Clock::time_point roundBegan_{};
  QuorumGathering gathering_;
  std::shared_ptr<const std::string> published_;  // cosigned by a quorum
  LargerSizeReports reports_;
  bool stopping_ = false;
};
