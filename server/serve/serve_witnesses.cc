/*
 * Serves the witnessed log at its start, while cosigned notes arrive, and at its stop.
 * startingWitnesses restores what an earlier run left in the store: the newest quorum-cosigned
 * note and each witness's last time. CosignedKeeper then writes arriving notes through pending_,
 * which the callers of keep() and the retry thread share under one mutex. finishRound closes
 * registration first and then waits, against a single deadline, for the answers, the quorum and
 * the write.
 */
#include "serve/serve_witnesses.h"

#include <algorithm>
#include <cstdint>

#include "log/merkle.h"

namespace {

// The newest checkpoint a quorum of these witnesses cosigned before, as
// kept in the store, if it is one of this log's trees: it is what /checkpoint
// shows after a restart until the witnesses cosign again.
std::optional<std::string> keptCosigned(Store& store, const WitnessingSettings& settings,
                                        const NoteVerifier& key) {
  // Any failure here gives no note instead of an error, so it does not stop the start. The quorum
  // and witnesses are those of the present settings: a note kept under a smaller quorum may no
  // longer qualify.
  const auto kept = store.latestCosigned();
  if (!kept || !*kept) return std::nullopt;
  const CheckpointSigners signers{key, witnessKeys(settings), settings.quorum};
  const auto text = openCosignedCheckpoint((*kept)->note, signers);
  const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!checkpoint || checkpoint->origin != key.name) return std::nullopt;
  // Valid signatures are not enough: the tree in this store must have the same root at that size,
  // or the page would show a checkpoint the log cannot back.
  const auto root = treeRoot(store, checkpoint->size);
  if (!root || *root != checkpoint->root) return std::nullopt;
  return (*kept)->note;
}

// Each witness's newest kept line, its size and time, from which the log
// holds that witness's times (WitnessTimes). The kept notes are read a page
// at a time from the newest back until every witness's is found: usually
// in the first page. Only when a witness has none there are all the kept
// sizes read (a scan of the whole table).
std::expected<std::vector<std::optional<LogWitnessing::KeptTime>>, std::string> keptTimes(
    Store& store, const WitnessingSettings& settings) {
  constexpr std::size_t page = 256;
  std::vector<std::optional<LogWitnessing::KeptTime>> found(settings.witnesses.size());
  std::vector<std::string> linePrefixes;
  // The newline before the name and the space after it make the search match a whole name at the
  // start of a line: w1 does not match a line of w10.
  for (const WitnessEndpoint& witness : settings.witnesses)
    linePrefixes.push_back("\n\xE2\x80\x94 " + witness.verifier.name + " ");  // em dash
  std::size_t missing = found.size();
  auto sizes = store.newestCosignedSizes(page);  // largest first
  // With 600 kept sizes and a witness found nowhere, the pages start at 0, 256 and 512 and hold
  // 256, 256 and 88 notes. The full list is fetched once, on the second pass; with 256 sizes or
  // fewer that pass ends right there.
  for (std::size_t from = 0; sizes && missing > 0; from += page) {
    if (from == page) sizes = store.newestCosignedSizes(SIZE_MAX);
    if (!sizes || from >= sizes->size()) break;
    const std::size_t count = std::min(page, sizes->size() - from);
    // The sizes run from the largest down, so the page's last index holds its smallest size, where
    // the range starts. The notes are then walked backwards to meet the largest first.
    const auto notes = store.cosignedRange((*sizes)[from + count - 1], count);
    if (!notes) return std::unexpected(notes.error());
    for (auto kept = notes->rbegin(); kept != notes->rend(); ++kept)
      for (std::size_t w = 0; w < found.size(); ++w) {
        // Most notes lack the witness looked for: its name is enough to pass them by.
        if (found[w] || kept->note.find(linePrefixes[w]) == std::string::npos) continue;
        // The name is just a cheap filter: a time is taken only from a line that verifies.
        // Otherwise the witness stays missing and an older note can still supply it.
        const auto line = openCosignatures(kept->note, settings.witnesses[w].verifier);
        if (!line) continue;
        found[w] = LogWitnessing::KeptTime{kept->size, line->timestamp};
        --missing;
      }
  }
  // Covers a failure of either size query. A witness with no kept line is not an error: its place
  // in the result stays empty.
  if (!sizes) return std::unexpected(sizes.error());
  return found;
}

}  // namespace

std::string alarmText(const WitnessAlarm& alarm) {
  std::string text;
  for (const WitnessAlarm::Report& report : alarm.larger)
    text += (text.empty() ? "" : "; ") + std::string("świadek ") + report.witness +
            " podaje, że ma dziennik o rozmiarze " + std::to_string(report.size);
  if (text.empty()) return text;
  text += ", a ten dziennik ma " + std::to_string(alarm.logSize) +
          " wpisów. Tego rozmiaru nikt nie podpisał: dziennik mógł zostać przywrócony z "
          "kopii albo świadek się myli.";
  if (alarm.halted) text += " Za mało świadków do kworum: rejestracja wstrzymana.";
  return text;
}

std::optional<QuorumCosigned> quorumCosigned(std::string_view note,
                                             const CheckpointSigners& signers) {
  const auto text = openCosignedCheckpoint(note, signers);
  const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  // Quorum 0 has to be turned away here, because quorum - 1 below would not be a valid index.
  if (!checkpoint || signers.quorum == 0) return std::nullopt;
  std::vector<std::uint64_t> times;  // each witness's earliest valid cosignature
  for (const CosignatureVerifier& witness : signers.witnesses)
    if (const auto line = openCosignatures(note, witness)) times.push_back(line->timestamp);
  if (times.size() < signers.quorum) return std::nullopt;
  // Times 300, 100 and 200 with quorum 2 give index 1, and nth_element puts 200 there: at 200 two
  // witnesses had cosigned. The count check above keeps the iterator inside the vector.
  const auto quorumth = times.begin() + static_cast<std::ptrdiff_t>(signers.quorum - 1);
  std::ranges::nth_element(times, quorumth);
  return QuorumCosigned{checkpoint->size, *quorumth};
}

std::vector<CosignatureVerifier> witnessKeys(const WitnessingSettings& settings) {
  std::vector<CosignatureVerifier> keys;
  for (const WitnessEndpoint& endpoint : settings.witnesses) keys.push_back(endpoint.verifier);
  return keys;
}

std::expected<std::unique_ptr<LogWitnessing>, std::string> startingWitnesses(
    WitnessingSettings settings, const std::string& db, Store& store, const NoteVerifier& key) {
  // Having no witnesses is a valid setup: null is a success here, so a caller must test for it
  // apart from the error.
  if (settings.witnesses.empty()) return nullptr;
  auto reader = Store::open(db, Store::Mode::readOnly);
  if (!reader) return std::unexpected(reader.error());
  const auto latest = store.latestCheckpoint();
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return std::unexpected("w bazie nie ma żadnego punktu kontrolnego");
  // This and keptTimes read settings, so both must come before it is moved into LogWitnessing.
  auto cosigned = keptCosigned(store, settings, key);
  const auto times = keptTimes(store, settings);
  if (!times) return std::unexpected(times.error());
  return std::make_unique<LogWitnessing>(std::move(settings), std::move(*reader), (*latest)->note,
                                         std::move(cosigned), *times);
}

// retrier_ is the last member declared, so its thread starts when the mutex, the condition
// variable and the flags it uses already exist. Declaring it earlier would break that.
CosignedKeeper::CosignedKeeper(std::unique_ptr<Store> store, CheckpointSigners signers,
                               std::chrono::milliseconds retryEvery)
    : store_(std::move(store)),
      signers_(std::move(signers)),
      retryEvery_(retryEvery),
      retrier_([this] { retry(); }) {}

CosignedKeeper::~CosignedKeeper() {
  {
    // Set under the mutex, so that the retry thread cannot test the flag, miss the notification
    // and then sleep out its interval. A thread woken from its wait makes one last attempt to
    // write before it ends.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  retrier_.join();
  // Read without the lock: the retry thread has been joined, and callers of keep() must be done by
  // now.
  if (!pending_.empty())
    complain("nie zapisano " + std::to_string(pending_.size()) +
             " kontrasygnowanych punktów kontrolnych (największy: " +
             std::to_string(pending_.back().size) +
             "); świadkowie kontrasygnują je ponownie po uruchomieniu");
}

void CosignedKeeper::keep(const std::string& note) {
  const auto checkpoint = parseCheckpoint(noteText(note));
  if (!checkpoint) return;
  std::unique_lock lock(mutex_);
  // The write is tried at once on the caller's thread; if it fails, the note waits for the retry
  // thread or the next keep().
  pending_.push_back({checkpoint->size, note, 0});
  writePending(lock);
}

bool CosignedKeeper::awaitKept(std::uint64_t size, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // keptSize_ starts at 0 in each run, so notes written by an earlier run do not count. With the
  // deadline already past the condition is still tested once, so a finished write gives true.
  return changed_.wait_until(lock, deadline, [&] { return keptSize_ >= size; });
}

// All pending notes in one transaction, so that none is written before
// one cosigned earlier.
void CosignedKeeper::writePending(std::unique_lock<std::mutex>&) {
  if (pending_.empty()) return;
  const auto kept = store_->keepCosigned(pending_, signers_);
  if (!kept) {
    // While the disk is full each retry fails alike; the flag holds this to one message until a
    // write succeeds. pending_ is left whole for the next attempt.
    if (!failing_)
      complain("nie można zapisać kontrasygnowanego punktu kontrolnego o rozmiarze " +
               std::to_string(pending_.front().size) + ": " + kept.error() +
               "; ponawiam próbę co " + std::to_string(retryEvery_.count()) + " ms");
    failing_ = true;
    return;
  }
  // This counts witness lines left out, not notes that failed: the write itself succeeded.
  if (*kept > 0)
    complain("kontrasygnowane punkty kontrolne do rozmiaru " +
             std::to_string(pending_.back().size) +
             ": pominięto wierszy świadków: " + std::to_string(*kept) +
             " (nieprawidłowe, nieznanych świadków albo późniejsze niż zachowane)");
  // Takes the largest size, not the last: after 42, a late note of size 40 leaves keptSize_ at 42.
  // Must run before pending_ is cleared.
  for (const StoredCheckpoint& note : pending_) keptSize_ = std::max(keptSize_, note.size);
  if (failing_)
    complain("zapisano kontrasygnowane punkty kontrolne do rozmiaru " + std::to_string(keptSize_));
  failing_ = false;
  pending_.clear();
  // Meant for awaitKept; the retry thread waits on the same variable but sleeps on, as its
  // condition is stopping_.
  changed_.notify_all();
}

void CosignedKeeper::retry() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The wait releases the mutex, so keep() can get in between attempts.
    changed_.wait_for(lock, retryEvery_, [&] { return stopping_; });
    writePending(lock);
  }
}

void finishRound(Sequencer& sequencer, LogWitnessing& witnessing, CosignedKeeper& keeper,
                 std::chrono::milliseconds wait) {
  // Fixed once, before the first wait: time spent on answers comes off what is left for the quorum
  // and the write.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Precedes the waits, so that new registrations do not keep moving the checkpoint waited for.
  sequencer.closeRegistration(Answer{503, std::string(storeFailureText)});
  const bool answered = sequencer.awaitAnswered(deadline);
  // Both halves matter: with no commit yet but an answer still outstanding, an entry may be on its
  // way in, so the wait goes on.
  if (sequencer.commits() == 0 && answered) return;  // no receipt of a new entry given
  const auto checkpoint = parseCheckpoint(noteText(*sequencer.latestCheckpoint()));
  if (!checkpoint) return;
  const std::string size = std::to_string(checkpoint->size);
  // Whole seconds, rounded down: 1500 ms reads as 1 s.
  const std::string seconds = std::to_string(wait.count() / 1000) + " s";
  complain("zatrzymywanie: nowe zgłoszenia dostają 503; czekam najwyżej " + seconds +
           ", aż świadkowie kontrasygnują punkt kontrolny o rozmiarze " + size);
  const std::string later =
      ": wpisy, których nie obejmuje wcześniejszy kontrasygnowany punkt kontrolny, "
      "kontrasygnują dopiero po ponownym uruchomieniu";
  if (!witnessing.awaitPublished(checkpoint->size, deadline)) {
    if (std::chrono::steady_clock::now() < deadline)  // a second signal cut the wait
      complain("nie czekam dłużej na kontrasygnaty punktu kontrolnego o rozmiarze " + size + later);
    else
      complain("świadkowie nie kontrasygnowali punktu kontrolnego o rozmiarze " + size +
               " w ciągu " + seconds + later);
  } else if (!keeper.awaitKept(checkpoint->size, deadline)) {
    complain("świadkowie kontrasygnowali punkt kontrolny o rozmiarze " + size +
             ", ale nie udało się go zapisać w ciągu " + seconds +
             ": wpisy, których nie obejmuje wcześniejszy zapisany kontrasygnowany punkt "
             "kontrolny, kontrasygnują dopiero po ponownym uruchomieniu");
  } else {
    complain("świadkowie kontrasygnowali punkt kontrolny o rozmiarze " + size + "; zapisano go");
  }
}
