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

#include "store/store.h"
#include "serve/witness_client.h"

// The sentence a registration gets while so many witnesses hold a larger log
// that no quorum can cosign this one.
inline constexpr std::string_view logBehindText =
    "Dziennik jest nieaktualny: świadkowie widzieli więcej wpisów. Rejestracja wstrzymana.";

struct WitnessingSettings {
  std::vector<WitnessEndpoint> witnesses;
  std::size_t quorum = 0;
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds interval{1000};  // between two rounds at most once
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
  // A newer checkpoint a quorum cosigned, with their lines: to keep for a restart.
  std::function<void(const std::string&)> published;
};

// serve's --witness VKEY@URL values and --witness-quorum K (default: all).
std::expected<WitnessingSettings, std::string> witnessingSettings(
    std::span<const std::string> endpoints, const std::string* quorum);

// Gathers the witnesses' cosignatures of each checkpoint and says what to
// publish: the newest checkpoint that `quorum` witnesses cosigned, never an
// older one after it, with the lines of every witness that cosigned it.
class QuorumGathering {
 public:
  QuorumGathering(std::size_t witnesses, std::size_t quorum);

  // Witness number `witness` cosigned `note` (of tree size `size`) with
  // `lines`; the note and all its cosignatures when that is to be published.
  std::optional<std::string> add(std::size_t witness, const std::string& note, std::uint64_t size,
                                 std::string lines);

 private:
  struct Checkpoint {
    std::string note;
    std::vector<std::string> lines;  // by witness; empty: not cosigned by it
  };

  void forgetOldest();

  std::size_t witnesses_;
  std::size_t quorum_;
  std::map<std::uint64_t, Checkpoint> bySize_;  // none below the published size
  std::optional<std::uint64_t> published_;
};

class LogWitnessing {
 public:
  // `reader` is a read-only connection to the log's database, `checkpoint`
  // the newest recorded one (signed by the log), `cosigned` the newest that
  // a quorum cosigned before, if kept: it is published until a newer one is.
  // Nothing is sent before start().
  LogWitnessing(WitnessingSettings settings, std::unique_ptr<Store> reader, std::string checkpoint,
                std::optional<std::string> cosigned = std::nullopt);
  ~LogWitnessing();
  LogWitnessing(const LogWitnessing&) = delete;
  LogWitnessing& operator=(const LogWitnessing&) = delete;

  void start(WitnessingEvents events);

  // Waits until every witness has answered (or failed) once, or `deadline`.
  void awaitFirstAnswers(std::chrono::steady_clock::time_point deadline);

  // A newer checkpoint is recorded (cheap: wakes the threads).
  void recorded(const std::string& checkpointNote);

  // The newest checkpoint a quorum cosigned, with their cosignature lines;
  // until there is one, the log-signed checkpoint at start.
  std::shared_ptr<const std::string> published() const;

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
    std::string lastProblem;                          // said once until it changes
    bool answered = false;                            // a first call is over
    std::thread thread;
  };
  using Clock = std::chrono::steady_clock;

  void run(Witness& witness);
  std::shared_ptr<const std::string> roundFor(Witness& witness, std::unique_lock<std::mutex>& lock);
  bool send(Witness& witness, const std::shared_ptr<const std::string>& note);
  std::optional<std::vector<Cosignature>> ask(Witness& witness, const std::string& note,
                                              std::uint64_t size);
  void gather(const Witness& witness, const std::string& note,
              const std::vector<Cosignature>& cosignatures);
  void reportSize(const Witness& witness, std::optional<std::uint64_t> larger);
  std::expected<std::vector<MerkleHash>, std::string> proof(std::uint64_t oldSize,
                                                            std::uint64_t newSize);
  void complain(Witness& witness, const std::string& problem);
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
