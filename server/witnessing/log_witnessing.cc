#include "witnessing/log_witnessing.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "cli/arguments.h"
#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"

namespace {

std::uint64_t sizeOf(const std::string& note) {
  const auto checkpoint = parseCheckpoint(noteText(note));
  return checkpoint ? checkpoint->size : 0;
}

// A witness that keeps naming new sizes is not worth more calls this round.
constexpr int callsPerRound = 3;

}  // namespace

std::expected<WitnessingSettings, std::string> witnessingSettings(
    std::span<const std::string> endpoints, const std::string* quorum) {
  WitnessingSettings settings;
  for (const std::string& text : endpoints) {
    auto endpoint = parseWitnessEndpoint(text);
    if (!endpoint) return std::unexpected("--witness " + text + ": " + endpoint.error());
    settings.witnesses.push_back(std::move(*endpoint));
  }
  std::vector<CosignatureVerifier> keys;
  for (const WitnessEndpoint& endpoint : settings.witnesses) keys.push_back(endpoint.verifier);
  if (auto repeated = repeatedWitness(keys)) return std::unexpected("--witness: " + *repeated);
  settings.quorum = settings.witnesses.size();
  if (!quorum) return settings;
  const auto value = parseCount(*quorum, settings.witnesses.size());
  if (!value)
    return std::unexpected("--witness-quorum musi być liczbą od 1 do liczby świadków (--witness)");
  settings.quorum = *value;
  return settings;
}

QuorumGathering::QuorumGathering(std::size_t witnesses, std::size_t quorum)
    : witnesses_(witnesses), quorum_(quorum) {}

std::optional<QuorumGathering::Cosigned> QuorumGathering::add(std::size_t witness,
                                                              const std::string& note,
                                                              std::uint64_t size,
                                                              std::string line) {
  if (published_ && size < *published_) {  // only a late line of one published before
    const auto gathered = bySize_.find(size);
    if (gathered == bySize_.end() || !gathered->second.published) return std::nullopt;
  }
  Checkpoint& checkpoint = bySize_[size];
  if (checkpoint.note != note) {
    if (checkpoint.published) return std::nullopt;  // what is out stays out
    checkpoint = Checkpoint{note, std::vector<std::string>(witnesses_)};
  }
  std::string& slot = checkpoint.lines.at(witness);
  if (!slot.empty()) return std::nullopt;  // its first cosignature's time stays
  slot = std::move(line);
  if (checkpoint.published) return Cosigned{withLines(checkpoint), size == published_};
  const auto cosigners = static_cast<std::size_t>(
      std::ranges::count_if(checkpoint.lines, [](const std::string& l) { return !l.empty(); }));
  if (cosigners < quorum_) {
    forgetOldest();
    return std::nullopt;
  }
  checkpoint.published = true;
  published_ = size;
  // Those below that no quorum cosigned never will be published now.
  std::erase_if(bySize_, [size](const auto& gathered) {
    return gathered.first < size && !gathered.second.published;
  });
  Cosigned cosigned{withLines(checkpoint), true};
  forgetOldest();
  return cosigned;
}

void QuorumGathering::resume(const std::string& note, std::uint64_t size,
                             std::vector<std::string> lines) {
  lines.resize(witnesses_);
  bySize_[size] = Checkpoint{note, std::move(lines), true};
  published_ = size;
}

std::string QuorumGathering::withLines(const Checkpoint& checkpoint) {
  std::string text = checkpoint.note;
  for (const std::string& line : checkpoint.lines) text += line;
  return text;
}

// Cosignatures that gathered no quorum over this many rounds never will, as
// every witness that answers is sent the newest round; and a witness that
// cosigns a checkpoint this far back is long late.
void QuorumGathering::forgetOldest() {
  auto oldest = bySize_.begin();
  while (bySize_.size() > lateCosignedSizes) {
    if (oldest->first == published_) ++oldest;
    oldest = bySize_.erase(oldest);
  }
}

LargerSizeReports::LargerSizeReports(std::vector<std::string> witnesses, std::size_t quorum)
    : names_(std::move(witnesses)), larger_(names_.size()), quorum_(quorum) {}

bool LargerSizeReports::report(std::size_t witness, std::optional<std::uint64_t> larger,
                               std::uint64_t logSize) {
  larger_.at(witness) = larger;
  WitnessAlarm alarm;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (larger_[i]) alarm.larger.push_back({names_[i], *larger_[i]});
  alarm.logSize = alarm.larger.empty() ? 0 : logSize;
  alarm.halted = names_.size() - alarm.larger.size() < quorum_;
  const bool changed = alarm.larger != alarm_.larger || alarm.halted != alarm_.halted;
  alarm_ = std::move(alarm);
  return changed;
}

namespace {

std::vector<std::string> namesOf(const WitnessingSettings& settings) {
  std::vector<std::string> names;
  for (const WitnessEndpoint& endpoint : settings.witnesses)
    names.push_back(endpoint.verifier.name);
  return names;
}

}  // namespace

namespace {

// The first line of each witness on `cosigned`, a kept note of the
// checkpoint `checkpoint` (the log's signature alone); nothing when it is of
// another checkpoint.
std::optional<std::vector<std::string>> keptLines(const std::string& cosigned,
                                                  const std::string& checkpoint,
                                                  const WitnessingSettings& settings) {
  if (!cosigned.starts_with(checkpoint)) return std::nullopt;
  std::vector<std::string> lines;
  for (const WitnessEndpoint& endpoint : settings.witnesses) {
    const auto found = openCosignatures(cosigned, endpoint.verifier);
    lines.push_back(found ? found->line : std::string());
  }
  return lines;
}

}  // namespace

LogWitnessing::LogWitnessing(WitnessingSettings settings, std::unique_ptr<Store> reader,
                             std::string checkpoint, std::optional<std::string> cosigned,
                             const std::vector<std::optional<KeptTime>>& keptTimes)
    : settings_(std::move(settings)),
      reader_(std::move(reader)),
      newest_(std::make_shared<const std::string>(std::move(checkpoint))),
      gathering_(settings_.witnesses.size(), settings_.quorum),
      published_(cosigned ? std::make_shared<const std::string>(std::move(*cosigned)) : newest_),
      reports_(namesOf(settings_), settings_.quorum) {
  for (const WitnessEndpoint& endpoint : settings_.witnesses)
    witnesses_.push_back(
        std::make_unique<Witness>(witnesses_.size(), WitnessClient(endpoint, settings_.timeout)));
  for (std::size_t i = 0; i < keptTimes.size() && i < witnesses_.size(); ++i)
    if (keptTimes[i]) witnesses_[i]->times.resume(keptTimes[i]->size, keptTimes[i]->time);
  // Sent again after a restart, the kept checkpoint takes only lines of
  // witnesses it lacks: the times kept are the first.
  if (published_ != newest_)
    if (auto lines = keptLines(*published_, *newest_, settings_))
      gathering_.resume(*newest_, sizeOf(*newest_), std::move(*lines));
}

void LogWitnessing::start(WitnessingEvents events) {
  events_ = std::move(events);
  for (const auto& witness : witnesses_)
    witness->thread = std::thread([this, &witness = *witness] { run(witness); });
}

bool LogWitnessing::awaitFirstAnswers(Clock::time_point deadline) {
  const auto allAnswered = [this] {
    return std::ranges::all_of(witnesses_, [](const auto& witness) { return witness->answered; });
  };
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [&] { return stopping_ || allAnswered(); });
  return !stopping_ && allAnswered();
}

WitnessAlarm LogWitnessing::alarm() const {
  const std::lock_guard lock(mutex_);
  return reports_.alarm();
}

LogWitnessing::~LogWitnessing() { stop(); }

void LogWitnessing::recorded(const std::string& checkpointNote) {
  auto note = std::make_shared<const std::string>(checkpointNote);
  {
    const std::lock_guard lock(mutex_);
    newest_ = std::move(note);
  }
  wake_.notify_all();
}

std::shared_ptr<const std::string> LogWitnessing::published() const {
  const std::lock_guard lock(mutex_);
  return published_;
}

bool LogWitnessing::awaitPublished(std::uint64_t size, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return wake_.wait_until(lock, deadline, [&] {
    return stopping_ || sizeOf(*published_) >= size;
  }) && !stopping_;
}

void LogWitnessing::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const auto& witness : witnesses_) witness->client.interrupt();
  for (const auto& witness : witnesses_)
    if (witness->thread.joinable()) witness->thread.join();
}

std::uint64_t LogWitnessing::newestSize() const {
  const std::lock_guard lock(mutex_);
  return sizeOf(*newest_);
}

void LogWitnessing::run(Witness& witness) {
  std::unique_lock lock(mutex_);
  while (const auto note = roundFor(witness, lock)) {
    lock.unlock();
    const bool settled = send(witness, note);
    lock.lock();
    if (settled)
      witness.settled = note;
    else
      witness.retryAt = Clock::now() + settings_.interval;
    if (!witness.answered) {
      witness.answered = true;
      wake_.notify_all();
    }
  }
}

// Waits until `witness` is to be sent the round's checkpoint: one it has not
// settled, and no sooner than an interval after a failed call. A new round
// begins with the newest recorded checkpoint once the last began an interval
// ago, so an idle log's first commit goes out at once. Null when stopping.
std::shared_ptr<const std::string> LogWitnessing::roundFor(Witness& witness,
                                                           std::unique_lock<std::mutex>& lock) {
  while (!stopping_) {
    const auto now = Clock::now();
    if (newest_ != round_ && now >= roundBegan_ + settings_.interval) {
      round_ = newest_;
      roundBegan_ = now;
      wake_.notify_all();
    }
    if (round_ != witness.settled && now >= witness.retryAt) return round_;
    auto until = Clock::time_point::max();
    if (newest_ != round_) until = roundBegan_ + settings_.interval;
    if (round_ != witness.settled) until = std::min(until, witness.retryAt);
    if (until == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, until);
  }
  return nullptr;
}

// True when the witness cosigned `note` or holds a newer one of ours.
bool LogWitnessing::send(Witness& witness, const std::shared_ptr<const std::string>& note) {
  const std::uint64_t size = sizeOf(*note);
  if (witness.size > size) return true;
  const auto cosignature = ask(witness, *note, size);
  if (!cosignature) return false;
  if (!timely(witness, size, *cosignature)) {
    failed(witness, WitnessFailureKind::clock);
    return false;
  }
  recovered(witness, size);
  gather(witness, *note, *cosignature);
  return true;
}

std::optional<Cosignature> LogWitnessing::ask(Witness& witness, const std::string& note,
                                              std::uint64_t size) {
  for (int call = 0; call < callsPerRound; ++call) {
    if (witness.size > size) return std::nullopt;  // it already holds a newer one of ours
    auto path = proof(witness.size, size);
    if (!path) {
      complain(witness, WitnessFailureKind::local,
               "nie można zbudować dowodu spójności: " + path.error());
      return std::nullopt;
    }
    const auto answer = witness.client.addCheckpoint(
        {.oldSize = witness.size, .proof = std::move(*path), .checkpointNote = note});
    if (!answer) {
      countDropped(witness, answer.error().dropped);
      complain(witness, answer.error().kind,
               (answer.error().status == 0 ? std::string("brak odpowiedzi")
                                           : "odpowiedź " + std::to_string(answer.error().status)) +
                   ": " + answer.error().description);
      return std::nullopt;
    }
    if (const auto* cosigned = std::get_if<WitnessCosigned>(&*answer)) {
      countDropped(witness, cosigned->dropped);
      witness.size = size;
      reportSize(witness, std::nullopt);
      return cosigned->cosignature;
    }
    const std::uint64_t held = std::get<WitnessAtSize>(*answer).size;
    if (held > newestSize()) {
      reportSize(witness, held);
      failed(witness, WitnessFailureKind::refused);  // the alarm is its journal line
      return std::nullopt;
    }
    reportSize(witness, std::nullopt);
    witness.size = held;
  }
  complain(witness, WitnessFailureKind::refused, "wciąż podaje inny rozmiar dziennika");
  return std::nullopt;
}

namespace {

std::string timesText(const std::string& witness, std::uint64_t size, std::uint64_t time,
                      const WitnessTimes::Judged& judged) {
  const std::string said = "świadek " + witness + " podał czas " + std::to_string(time) +
                           " przy rozmiarze " + std::to_string(size);
  switch (judged.verdict) {
    case WitnessTimes::Verdict::backDated:
      return said + ", wcześniejszy niż swój czas " + std::to_string(judged.limit) +
             " przy rozmiarze " + std::to_string(judged.limitSize) +
             ": jego zegar się cofnął; takich kontrasygnat dziennik nie bierze";
    case WitnessTimes::Verdict::farAhead:
      return said + ", późniejszy niż " + std::to_string(judged.limit) + " (zegar dziennika i " +
             std::to_string(witnessClockAhead.count()) +
             " s): jego zegar się spieszy; takich kontrasygnat dziennik nie bierze";
    case WitnessTimes::Verdict::taken:
      break;
  }
  return "świadek " + witness + " znów podaje czas, który dziennik bierze (rozmiar " +
         std::to_string(size) + ")";
}

}  // namespace

// A line whose time the witness's clock got wrong (WitnessTimes) is not
// taken but counted as dropped, and the call is tried again an interval
// later; the service log says it once a witness and kind until it is right.
bool LogWitnessing::timely(Witness& witness, std::uint64_t size, const Cosignature& cosignature) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto judged =
      witness.times.judge(size, cosignature.timestamp,
                          static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())));
  if (judged.verdict != witness.timesSaid) {
    witness.timesSaid = judged.verdict;
    const std::string line =
        timesText(witness.client.endpoint().verifier.name, size, cosignature.timestamp, judged);
    std::fprintf(stderr, "tq-collect: %s\n", line.c_str());
  }
  if (judged.verdict == WitnessTimes::Verdict::taken) return true;
  countDropped(witness, 1);
  return false;
}

void LogWitnessing::gather(const Witness& witness, const std::string& note,
                           const Cosignature& cosignature) {
  std::optional<QuorumGathering::Cosigned> cosigned;
  {
    const std::lock_guard lock(mutex_);
    cosigned = gathering_.add(witness.number, note, sizeOf(note), cosignature.line);
    if (cosigned && cosigned->newest)
      published_ = std::make_shared<const std::string>(cosigned->note);
  }
  if (!cosigned) return;
  wake_.notify_all();
  if (events_.cosigned) events_.cosigned(cosigned->note);
}

void LogWitnessing::countDropped(const Witness& witness, std::size_t lines) const {
  if (lines > 0 && events_.linesDropped)
    events_.linesDropped(witness.client.endpoint().verifier.name, lines);
}

// A witness's word on the log's size, told to serve when it changes the
// alarm. Told in the order the changes were made, under alarmMutex_.
void LogWitnessing::reportSize(const Witness& witness, std::optional<std::uint64_t> larger) {
  const std::lock_guard told(alarmMutex_);
  WitnessAlarm alarm;
  {
    const std::lock_guard lock(mutex_);
    if (!reports_.report(witness.number, larger, sizeOf(*newest_))) return;
    alarm = reports_.alarm();
  }
  if (events_.alarmChanged) events_.alarmChanged(alarm);
}

std::expected<std::vector<MerkleHash>, std::string> LogWitnessing::proof(std::uint64_t oldSize,
                                                                         std::uint64_t newSize) {
  const std::lock_guard lock(readerMutex_);
  if (auto begun = reader_->beginRead(); !begun) return std::unexpected(begun.error());
  auto path = consistencyProof(*reader_, oldSize, newSize);
  reader_->endRead();
  return path;
}

// Said once when a witness that was failing cosigns again, so that the
// service's log tells the whole outage, not just its start.
void LogWitnessing::recovered(Witness& witness, std::uint64_t size) {
  if (events_.called) events_.called(witness.client.endpoint().verifier.name, std::nullopt);
  if (witness.said.empty()) return;
  witness.said.clear();
  std::fprintf(
      stderr, "tq-collect: świadek %s znów kontrasygnuje (punkt kontrolny rozmiaru %llu)\n",
      witness.client.endpoint().verifier.name.c_str(), static_cast<unsigned long long>(size));
}

bool LogWitnessing::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void LogWitnessing::failed(Witness& witness, WitnessFailureKind kind) {
  if (events_.called && !stopping()) events_.called(witness.client.endpoint().verifier.name, kind);
}

// One line per kind of failure until the witness cosigns again: a witness
// that fails on every call, each time with other words (a 500 with a new
// body), does not fill the service's log.
void LogWitnessing::complain(Witness& witness, WitnessFailureKind kind,
                             const std::string& problem) {
  failed(witness, kind);
  if (std::ranges::find(witness.said, kind) != witness.said.end() || stopping()) return;
  witness.said.push_back(kind);
  std::fprintf(stderr, "tq-collect: świadek %s: %s (punkt kontrolny czeka na kontrasygnaty)\n",
               witness.client.endpoint().verifier.name.c_str(), problem.c_str());
}
