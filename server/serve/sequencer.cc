/*
 * Two threads split the work: the writer turns queued checksums into signed entries and commits
 * them, the recorder stores the resulting checkpoint and runs the completions. A request passes
 * from submit() through queue_ to run() and process(), then in a Finished through finished_ to
 * runRecorder() and recordAndAnswer(). mutex_ guards both queues, the flags, the counters and
 * checkpoint_; frontier_ and latestTime_ belong to the writer and unrecorded_ to the recorder, so
 * they are used without it. Shutdown must end the writer before the recorder, or the last turn
 * would go unanswered.
 */
#include "serve/sequencer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "log/checkpoint.h"
#include "log/receipt.h"

namespace {

// The longest run() holds a turn back to gather company; it ends sooner once the queue is as long
// as the last turn.
constexpr auto gatherTime = std::chrono::milliseconds(5);

// Name, size and root are the three values start() compares with the stored tree on the next
// start.
std::string signedCheckpoint(const NoteSigner& signer, const TreeFrontier& frontier) {
  return signNote(formatCheckpoint({signer.verifier.name, frontier.size(), frontier.root()}),
                  signer);
}

// The tree's edge as committed; nothing when the store cannot tell.
std::optional<TreeFrontier> storedFrontier(Store& store) {
  const auto count = store.entryCount();
  // A failed count and a failed load land in the same variable, so one check reports either.
  auto frontier = count ? TreeFrontier::load(store, *count) : std::unexpected(count.error());
  if (!frontier) {
    std::fprintf(stderr, "tq-collect: %s\n", frontier.error().c_str());
    return std::nullopt;
  }
  return std::move(*frontier);
}

// The time of the log's last entry; the epoch for an empty log.
std::expected<sys_seconds, std::string> newestEntryTime(Store& store, std::uint64_t count) {
  // Without this, count - 1 would wrap to the largest unsigned value. The epoch lets the first
  // request's own time win in process().
  if (count == 0) return sys_seconds{};
  const auto last = store.entryAt(count - 1);
  if (!last) return std::unexpected(last.error());
  if (!*last) return std::unexpected("brak wpisu nr " + std::to_string(count - 1));
  return sys_seconds(std::chrono::seconds((*last)->received));
}

}  // namespace

// One turn's requests, and the answers they will get.
struct Sequencer::Turn {
  // Either `answer` is set while the turn is read, or `fresh` points at the entry whose receipt it
  // will get. Requests for the same new checksum share one `fresh`.
  struct Slot {
    Completion done;
    std::optional<Answer> answer;  // empty: waits for the commit of `fresh`
    std::size_t fresh = 0;
  };
  // Kept in the order of the queue, which is also the order the answers go out in.
  std::vector<Slot> slots;
  std::vector<StoredEntry> fresh;                 // new entries, in index order
  std::map<std::string, std::size_t> byChecksum;  // checksum -> index into `fresh`
  std::vector<StoredNode> nodes;
};

std::expected<std::unique_ptr<Sequencer>, std::string> Sequencer::start(
    std::unique_ptr<Store> store, NoteSigner signer, Window window, Recorder record,
    CollectMetrics* metrics, std::shared_ptr<ChecksumIndex> checksums) {
  const auto count = store->entryCount();
  if (!count) return std::unexpected(count.error());
  auto frontier = TreeFrontier::load(*store, *count);
  if (!frontier) return std::unexpected(frontier.error());

  const auto stored = store->latestCheckpoint();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected("w bazie nie ma żadnego punktu kontrolnego");
  // Entries a checkpoint does not cover were never committed by this program.
  if ((*stored)->size != *count)
    return std::unexpected("ostatni punkt kontrolny w bazie ma rozmiar " +
                           std::to_string((*stored)->size) + ", a wpisów jest " +
                           std::to_string(*count));
  const auto opened = openLogNote((*stored)->note, signer.verifier);
  const auto parsed = opened ? parseCheckpoint(*opened) : std::unexpected(opened.error());
  if (!parsed) return std::unexpected("ostatni punkt kontrolny w bazie: " + parsed.error());
  // The size compared above is the one stored beside the note; this one stands inside the signed
  // text, so it is compared separately.
  if (parsed->root != frontier->root() || parsed->origin != signer.verifier.name ||
      parsed->size != *count)
    return std::unexpected("ostatni punkt kontrolny w bazie nie zgadza się z drzewem");
  if (!checksums) checksums = std::make_shared<ChecksumIndex>();
  // Must be complete before the constructor starts the writer: process() takes a checksum missing
  // from the index for a new one and would log it twice.
  if (auto indexed = checksums->catchUp(*store); !indexed) return std::unexpected(indexed.error());
  const auto latestTime = newestEntryTime(*store, *count);
  if (!latestTime) return std::unexpected(latestTime.error());
  return std::unique_ptr<Sequencer>(new Sequencer(
      std::move(store), std::move(signer), window, std::move(record), std::move(*frontier),
      std::move(checksums), std::move((*stored)->note), *latestTime, metrics));
}

Sequencer::Sequencer(std::unique_ptr<Store> store, NoteSigner signer, Window window,
                     Recorder record, TreeFrontier frontier,
                     std::shared_ptr<ChecksumIndex> checksums, std::string checkpoint,
                     sys_seconds latestTime, CollectMetrics* metrics)
    : store_(std::move(store)),
      signer_(std::move(signer)),
      window_(window),
      record_(std::move(record)),
      metrics_(metrics),
      frontier_(std::move(frontier)),
      latestTime_(latestTime),
      checksums_(std::move(checksums)),
      checkpoint_(std::make_shared<const std::string>(std::move(checkpoint))) {
  // Started in the body, when every member is initialised, because both threads use them at once.
  writer_ = std::thread([this] { run(); });
  recorder_ = std::thread([this] { runRecorder(); });
}

// Destroying a joinable std::thread ends the program. An earlier stop() does no harm, since each
// join is guarded by joinable().
Sequencer::~Sequencer() { stop(); }

void Sequencer::submit(std::string sha256, sys_seconds received, Completion done) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back({std::move(sha256), received, std::move(done)});
    ++submitted_;
    // wakeAt_ is 1 except while run() gathers. After a turn of 40, the pushes that bring the queue
    // to 1 through 39 wake nobody and the 40th does.
    wake = queue_.size() >= wakeAt_;
  }
  if (wake) wake_.notify_one();
}

std::shared_ptr<const std::string> Sequencer::latestCheckpoint() const {
  const std::lock_guard lock(mutex_);
  return checkpoint_;
}

std::uint64_t Sequencer::commits() const {
  const std::lock_guard lock(mutex_);
  return commits_;
}

void Sequencer::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined before writerDone_ is set: the writer may still be adding its last turn to finished_,
  // and a recorder that saw the flag with an empty list would leave too early.
  if (writer_.joinable()) writer_.join();
  {
    const std::lock_guard lock(mutex_);
    writerDone_ = true;
  }
  recorderWake_.notify_one();
  if (recorder_.joinable()) recorder_.join();
}

void Sequencer::run() {
  std::vector<Pending> queue;
  std::size_t lastTurn = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to answer
      // Under load, waiting a moment for as many registrations as the last
      // turn took lets them share one commit and one record, which cost the
      // same for one registration as for fifty. Clients that are all
      // waiting already are not kept waiting longer.
      if (lastTurn > 1) {
        wakeAt_ = lastTurn;
        wake_.wait_for(lock, gatherTime, [&] { return stopping_ || queue_.size() >= lastTurn; });
        // Back to 1 before the lock is released, or a lone request after a large turn would stay
        // below the threshold and never wake the writer.
        wakeAt_ = 1;
      }
      // `queue` is empty here, so queue_ gets an empty vector back, and requests arriving during
      // the commit collect for the next turn.
      queue.swap(queue_);
    }
    lastTurn = queue.size();
    process(queue);
    queue.clear();
  }
}

std::optional<Answer> Sequencer::windowRefusal(sys_seconds received) const {
  if (window_.opens && received < *window_.opens)
    return Answer{403, "Zgłoszenia są przyjmowane od " + formatUtc(*window_.opens) + " UTC."};
  if (received >= window_.closes)
    return Answer{403, "Zgłoszenia były przyjmowane do " + formatUtc(window_.closes) + " UTC."};
  return std::nullopt;
}

// Read anew for each new checksum, so it can take effect in the middle of a turn; entries accepted
// earlier in that turn are still committed.
void Sequencer::stopRegistering(Answer refusal) {
  const std::lock_guard lock(mutex_);
  stopped_ = std::move(refusal);
}

void Sequencer::resumeRegistering() {
  const std::lock_guard lock(mutex_);
  stopped_.reset();
}

void Sequencer::closeRegistration(Answer refusal) {
  const std::lock_guard lock(mutex_);
  closed_ = std::move(refusal);
}

bool Sequencer::awaitAnswered(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // A count is enough because answers go out in the order of submission. If 41 were submitted by
  // now, the wait ends once 41 are answered, however many arrive meanwhile.
  const std::uint64_t submitted = submitted_;
  return answeredWake_.wait_until(lock, deadline, [&] { return answered_ >= submitted; });
}

std::optional<Answer> Sequencer::registrationRefusal(sys_seconds received) const {
  {
    const std::lock_guard lock(mutex_);
    // Checked first, so its answer wins over stopped_ and outlasts resumeRegistering().
    if (closed_) return closed_;
    if (stopped_) return stopped_;
  }
  return windowRefusal(received);
}

void Sequencer::process(std::vector<Pending>& queue) {
  // Empty after a failed commit. If the reload fails too, new checksums get 503 below, but known
  // ones still get their receipts.
  if (!frontier_) frontier_ = storedFrontier(*store_);
  Turn turn;
  for (Pending& request : queue) {
    Turn::Slot& slot = turn.slots.emplace_back(Turn::Slot{std::move(request.done), {}, 0});
    // The shared index learns new entries only after the commit, so a checksum repeated within one
    // turn has to be caught here or it would get two entries.
    if (const auto same = turn.byChecksum.find(request.sha256); same != turn.byChecksum.end()) {
      slot.fresh = same->second;
      continue;
    }
    // A checksum already in the log gets its receipt again, whenever it is asked.
    auto known = knownReceipt(request.sha256);
    if (!known) {
      std::fprintf(stderr, "tq-collect: %s\n", known.error().c_str());
      slot.answer = Answer{503, std::string(storeFailureText)};
      continue;
    }
    if (*known) {
      slot.answer = Answer{200, std::move(**known)};
      continue;
    }
    // With the last entry at 1795219005, a request read at 1795219003 is given 1795219005. The
    // window is judged by this raised time as well.
    const sys_seconds time = std::max(request.received, latestTime_);
    if (auto refusal = registrationRefusal(time)) {
      slot.answer = std::move(refusal);
      continue;
    }
    if (!frontier_) {
      slot.answer = Answer{503, std::string(storeFailureText)};
      continue;
    }
    // Moved only for accepted entries; a refused request leaves it alone.
    latestTime_ = time;
    // The size before append() is the new entry's index: 0 in an empty log, then one more for each
    // entry, since append() grows the frontier at once.
    const Registration registration{frontier_->size(), time, request.sha256};
    const std::string text = receiptText(registration, signer_.verifier.name);
    // The leaf is the hash of the unsigned receipt text; the signature is added only to the stored
    // receipt.
    for (const StoredNode& node : frontier_->append(leafHash(text))) turn.nodes.push_back(node);
    slot.fresh = turn.fresh.size();
    turn.byChecksum.emplace(request.sha256, turn.fresh.size());
    turn.fresh.push_back({.index = registration.index,
                          .sha256 = request.sha256,
                          .received = time.time_since_epoch().count(),
                          .receipt = signNote(text, signer_)});
  }

  auto committed = commitNewEntries(turn);
  Finished finished;
  if (committed) finished.checkpoint = std::move(*committed);
  std::size_t repeated = 0;
  for (Turn::Slot& slot : turn.slots) {
    // Counts every slot that gets a receipt. For requests A, A, B, a known C and a refused D that
    // is 4, and taking off the 2 new entries below leaves 2 repeats. After a failed commit only C
    // counts, and nothing is taken off.
    if (slot.answer ? slot.answer->status == 200 : committed.has_value()) ++repeated;
    // The receipt is copied, not moved, because several slots may point at the same entry.
    if (!slot.answer)
      slot.answer = committed ? Answer{200, turn.fresh[slot.fresh].receipt}
                              : Answer{503, std::string(storeFailureText)};
    finished.answers.emplace_back(std::move(slot.done), std::move(*slot.answer));
  }
  // Each new entry's first request added it; every other receipt was repeated.
  if (metrics_ && committed) repeated -= turn.fresh.size();
  if (metrics_) metrics_->repeated(repeated);
  {
    const std::lock_guard lock(mutex_);
    finished_.push_back(std::move(finished));
  }
  recorderWake_.notify_one();
}

std::expected<std::optional<std::string>, std::string> Sequencer::knownReceipt(
    const std::string& sha256) {
  const auto index = checksums_->find(sha256);
  // Empty means a new checksum. An indexed entry the store does not return is an error instead, so
  // that it is not registered a second time.
  if (!index) return std::nullopt;
  auto entry = store_->entryAt(*index);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected("baza danych: brak wpisu " + std::to_string(*index));
  return std::move((*entry)->receipt);
}

// The checkpoint it signed and committed; nothing when the turn had no new entry.
std::expected<std::optional<std::string>, std::string> Sequencer::commitNewEntries(Turn& turn) {
  if (turn.fresh.empty()) return std::nullopt;
  // process() has already appended the turn's leaves, so this size and root cover entries that are
  // only about to be committed.
  std::string checkpoint = signedCheckpoint(signer_, *frontier_);
  Batch batch{.entries = std::move(turn.fresh),
              .nodes = std::move(turn.nodes),
              .checkpoint = {frontier_->size(), checkpoint}};
  const auto commitStarted = std::chrono::steady_clock::now();
  auto committed = store_->commit(batch);
  const auto commitTime = std::chrono::steady_clock::now() - commitStarted;
  // Taken back from the batch whatever the outcome: process() reads the receipts from here by slot
  // index.
  turn.fresh = std::move(batch.entries);
  if (!committed) {
    std::fprintf(stderr, "tq-collect: %s\n", committed.error().c_str());
    // Nothing of the turn is in the log: the next turn starts from the stored tree.
    frontier_.reset();
    return std::unexpected(committed.error());
  }
  // Only after the commit, so the index never names an entry of a failed turn, and before the next
  // turn, which must find these.
  checksums_->extend(turn.fresh);
  if (metrics_) metrics_->added(turn.fresh.size(), commitTime);
  const std::lock_guard lock(mutex_);
  ++commits_;
  return checkpoint;
}

void Sequencer::runRecorder() {
  std::vector<Finished> finished;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      recorderWake_.wait(lock, [&] { return writerDone_ || !finished_.empty(); });
      if (finished_.empty()) return;  // the writer stopped and everything is answered
      finished.swap(finished_);
    }
    recordAndAnswer(finished);
    finished.clear();
  }
}

// The turns' entries are committed either way. Only once the newest
// checkpoint among them (which covers the others) is recorded does anyone get
// it or a receipt; until then every answer is 503 and later turns try again.
void Sequencer::recordAndAnswer(std::vector<Finished>& finished) {
  // A later checkpoint replaces an earlier one, also one left from a failed record. On failure it
  // stays set, so the next batch retries it even without new entries of its own.
  for (Finished& turn : finished)
    if (turn.checkpoint) unrecorded_ = std::move(turn.checkpoint);
  bool recorded = true;
  if (unrecorded_) {
    // Called without mutex_, so a slow record holds up neither submit() nor the writer's commits.
    if (auto written = record_(*unrecorded_); written) {
      const std::lock_guard lock(mutex_);
      // Published before the completions run, so whoever gets a receipt already finds a checkpoint
      // that covers it.
      checkpoint_ = std::make_shared<const std::string>(std::move(*unrecorded_));
      unrecorded_.reset();
    } else {
      std::fprintf(stderr, "tq-collect: %s\n", written.error().c_str());
      recorded = false;
    }
  }
  std::uint64_t answered = 0;
  for (Finished& turn : finished)
    for (auto& [done, answer] : turn.answers) {
      // Refusals pass unchanged. Repeated receipts are held back too, as their entry may be
      // covered only by the unrecorded checkpoint.
      Answer given = recorded || answer.status != 200 ? std::move(answer)
                                                      : Answer{503, std::string(storeFailureText)};
      if (metrics_) metrics_->registrationAnswered(given.status);
      // Runs on the recorder's thread with mutex_ free, so it may call submit(), but waiting in
      // stop() or awaitAnswered() here would wait for itself.
      done(std::move(given));
      ++answered;
    }
  {
    const std::lock_guard lock(mutex_);
    // Added after the whole batch, so awaitAnswered() returns only when those completions have
    // finished.
    answered_ += answered;
  }
  answeredWake_.notify_all();
}
