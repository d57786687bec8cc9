#pragma once

// The log's single writer. Registrations queue up while a commit runs; each
// turn takes everything queued, gives new checksums their indexes, receipts
// and tree nodes, signs one checkpoint and commits it all in one transaction
// (one fsync). A second thread then records the checkpoint outside the
// database and only then answers the turn's requests, in turn order, while
// the writer already commits the next turn.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/merkle.h"
#include "log/note.h"
#include "log/timestamp.h"
#include "serve/metrics.h"
#include "store/checksum_index.h"
#include "store/store.h"

// When registrations are taken: from `opens` (if any) up to, not including, `closes`.
struct Window {
  std::optional<sys_seconds> opens;
  sys_seconds closes{};
};

struct Answer {
  unsigned status = 200;
  std::string body;
};

// What a registration gets when it cannot be taken now but can be soon: the
// store failed, or the log is stopping (for a restart).
inline constexpr std::string_view storeFailureText =
    "Nie udało się zapisać zgłoszenia. Spróbuj ponownie za chwilę.";

class Sequencer {
 public:
  using Completion = std::function<void(Answer)>;
  // Keeps a signed checkpoint outside the database before anyone sees it or
  // a receipt it covers; a failure holds every answer back.
  using Recorder = std::function<std::expected<void, std::string>(const std::string& note)>;

  // Takes the writing connection of a log made by `init`: its newest
  // checkpoint must be signed by `signer` and cover every stored entry.
  // `metrics`, if any, must outlive the sequencer.
  // `checksums`, when given, already indexes the store's entries (the
  // start check made it); otherwise they are read here.
  static std::expected<std::unique_ptr<Sequencer>, std::string> start(
      std::unique_ptr<Store> store, NoteSigner signer, Window window, Recorder record,
      CollectMetrics* metrics = nullptr, std::shared_ptr<ChecksumIndex> checksums = nullptr);
  ~Sequencer();
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Queues the checksum (64 lowercase hex digits), read in full at `received`.
  // `done` runs on the writer's thread once the answer is final.
  void submit(std::string sha256, sys_seconds received, Completion done);

  // The newest committed checkpoint, signed.
  std::shared_ptr<const std::string> latestCheckpoint() const;

  // Which entry holds each checksum: extended after every commit, and
  // shared with the proofs' reader.
  std::shared_ptr<ChecksumIndex> checksums() const { return checksums_; }

  // Answers everything queued so far, then stops the writer.
  void stop();

  // Turns committed since start, for the service's statistics.
  std::uint64_t commits() const;

  // From now on new checksums get `refusal` (known ones still get their
  // receipts again): the log learned it must not sign on. Until resumed.
  void stopRegistering(Answer refusal);
  void resumeRegistering();

  // The log is stopping: from now on new checksums get `refusal` for good,
  // whatever resumeRegistering says (known ones still get their receipts).
  void closeRegistration(Answer refusal);

  // Waits until every registration submitted so far has its answer: true,
  // or false at `deadline`.
  bool awaitAnswered(std::chrono::steady_clock::time_point deadline);

 private:
  struct Pending {
    std::string sha256;
    sys_seconds received;
    Completion done;
  };
  struct Turn;
  // A turn's answers, waiting for the record of its checkpoint (if it
  // committed one) or of an earlier turn's.
  struct Finished {
    std::optional<std::string> checkpoint;
    std::vector<std::pair<Completion, Answer>> answers;
  };

  Sequencer(std::unique_ptr<Store> store, NoteSigner signer, Window window, Recorder record,
            TreeFrontier frontier, std::shared_ptr<ChecksumIndex> checksums, std::string checkpoint,
            sys_seconds latestTime, CollectMetrics* metrics);
  void run();
  void process(std::vector<Pending>& queue);
  std::expected<std::optional<std::string>, std::string> knownReceipt(const std::string& sha256);
  std::expected<std::optional<std::string>, std::string> commitNewEntries(Turn& turn);
  void runRecorder();
  void recordAndAnswer(std::vector<Finished>& finished);
  std::optional<Answer> windowRefusal(sys_seconds received) const;
  std::optional<Answer> registrationRefusal(sys_seconds received) const;

  std::unique_ptr<Store> store_;
  const NoteSigner signer_;
  const Window window_;
  const Recorder record_;
  CollectMetrics* const metrics_;
  std::optional<TreeFrontier> frontier_;  // empty after a failed commit, until reloaded
  // The newest time given to an entry (the writer's): a receipt's time
  // never goes back along the log, whatever the clock or the order in which
  // concurrent requests were read.
  sys_seconds latestTime_;
  const std::shared_ptr<ChecksumIndex> checksums_;
  std::optional<std::string> unrecorded_;  // the recorder's: committed, its record failed

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable recorderWake_;
  std::condition_variable answeredWake_;
  std::vector<Pending> queue_;
  std::size_t wakeAt_ = 1;  // the queue's length that wakes the writer
  std::vector<Finished> finished_;
  bool stopping_ = false;
  bool writerDone_ = false;
  std::shared_ptr<const std::string> checkpoint_;
  std::uint64_t commits_ = 0;
  std::optional<Answer> stopped_;
  std::optional<Answer> closed_;
  std::uint64_t submitted_ = 0;  // registrations, since start
  std::uint64_t answered_ = 0;
  std::thread writer_;
  std::thread recorder_;
};
