#pragma once

// serve's side of its witnesses: what it does when they report a larger log,
// where it keeps what they cosigned, and how it starts them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/output.h"
#include "log/checkpoint.h"
#include "log/cosignature.h"
#include "log/note.h"
#include "serve/sequencer.h"
#include "store/store.h"
#include "witnessing/log_witnessing.h"

// What the alarm says on the page and in the service log; empty when no
// witness reports a larger log.
std::string alarmText(const WitnessAlarm& alarm);

// What the witnesses say against the log, as serve acts on it: the service
// log says every change, and registration halts only while the quorum is out
// of reach (see WitnessAlarm); nothing of it is recorded, as nobody signed it.
class WitnessAlarms {
 public:
  explicit WitnessAlarms(Sequencer& sequencer) : sequencer_(sequencer) {}

  void changed(const WitnessAlarm& alarm) {
    bool news = false;
    {
      const std::lock_guard lock(mutex_);
      news = sayNews(alarm_, alarm);
      alarm_ = alarm;
    }
    if (alarm.halted)
      sequencer_.stopRegistering(Answer{503, std::string(logBehindText)});
    else
      sequencer_.resumeRegistering();
    if (!news) return;
    if (alarm.larger.empty())
      complain("świadkowie nie podają już większego dziennika; rejestracja trwa");
    else
      complain(
          "ALARM: " + alarmText(alarm) +
          (alarm.halted ? "" : " Rejestracja trwa: pozostali świadkowie wystarczą do kworum."));
  }

  WitnessAlarm current() const {
    const std::lock_guard lock(mutex_);
    return alarm_;
  }

 private:
  // Worth a line of the service log: another witness reports a larger log,
  // one stops, or registration halts or resumes; not a new size from a
  // witness already named (one that counts up would make a line a call).
  static bool sayNews(const WitnessAlarm& before, const WitnessAlarm& now) {
    const auto names = [](const WitnessAlarm& alarm) {
      std::vector<std::string> named;
      for (const WitnessAlarm::Report& report : alarm.larger) named.push_back(report.witness);
      return named;
    };
    return before.halted != now.halted || names(before) != names(now);
  }

  Sequencer& sequencer_;
  mutable std::mutex mutex_;
  WitnessAlarm alarm_;
};

// A checkpoint as a quorum of its witnesses cosigned it: its size, and the
// time (POSIX seconds) by which the quorum had: the quorum-th earliest of the
// witnesses' cosignature times. Nothing unless `note` verifies under the log's
// key with the quorum's cosignatures.
struct QuorumCosigned {
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  bool operator==(const QuorumCosigned&) const = default;
};
std::optional<QuorumCosigned> quorumCosigned(std::string_view note,
                                             const CheckpointSigners& signers);

// The witnesses' keys, for the page and for the kept cosigned checkpoint.
std::vector<CosignatureVerifier> witnessKeys(const WitnessingSettings& settings);

// The witnesses' side of serve, when any is given; not yet sending.
std::expected<std::unique_ptr<LogWitnessing>, std::string> startingWitnesses(
    WitnessingSettings settings, const std::string& db, Store& store, const NoteVerifier& key);

// Keeps each checkpoint a quorum cosigned, for a restart and the deadline's
// proofs, on a connection of its own (the witnesses' threads publish; the
// writer never waits on them). A line that comes later joins the note kept
// of its size by the witness-line rule (log/witness_lines.h): of each listed
// witness its earliest valid line stays. A note that cannot be written
// (a full disk) stays pending, with every later one behind it in order, and
// is tried again every `retryEvery` until it is written: its witnesses'
// times are the evidence that its entries came in time.
class CosignedKeeper {
 public:
  CosignedKeeper(std::unique_ptr<Store> store, CheckpointSigners signers,
                 std::chrono::milliseconds retryEvery);
  ~CosignedKeeper();
  CosignedKeeper(const CosignedKeeper&) = delete;
  CosignedKeeper& operator=(const CosignedKeeper&) = delete;

  void keep(const std::string& note);
  // Waits until a note of at least `size` is written (true), or `deadline`.
  bool awaitKept(std::uint64_t size, std::chrono::steady_clock::time_point deadline);

 private:
  void writePending(std::unique_lock<std::mutex>& lock);
  void retry();

  std::unique_ptr<Store> store_;
  const CheckpointSigners signers_;
  const std::chrono::milliseconds retryEvery_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StoredCheckpoint> pending_;  // in the order the quorum cosigned them
  std::uint64_t keptSize_ = 0;             // the largest written since the start
  bool failing_ = false;                   // said once until a write succeeds
  bool stopping_ = false;
  std::thread retrier_;
};

// A clean stop of a witnessed log finishes its round: registration closes
// (503, storeFailureText), every registration taken is answered, and then,
// for at most `wait` in all, it waits until the quorum has cosigned the
// newest checkpoint, if it covers a receipt given since the start, and its
// note is written. The service log says what it waits for and how that ended.
void finishRound(Sequencer& sequencer, LogWitnessing& witnessing, CosignedKeeper& keeper,
                 std::chrono::milliseconds wait);
