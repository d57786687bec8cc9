// audit: the whole log recomputed from its entries and compared with
// everything stored.

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/commands.h"
#include "check/log_snapshot.h"
#include "check/witness_options.h"
#include "check/witnessed_time.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "log/checkpoint.h"
#include "log/cosignature.h"
#include "log/merkle.h"
#include "log/note.h"
#include "log/receipt.h"
#include "log/timestamp.h"
#include "log/witness_lines.h"
#include "store/checksum_index.h"
#include "store/store.h"

namespace {

// Recomputes the log from its entries and compares everything stored with
// it, all read in the one snapshot the caller holds.
class Audit {
 public:
  Audit(Store& store, NoteVerifier verifier) : store_(store), verifier_(std::move(verifier)) {}

  std::expected<void, std::string> run() {
    auto checkpoints = store_.allCheckpoints();
    if (!checkpoints) return std::unexpected(checkpoints.error());
    checkpoints_ = std::move(*checkpoints);
    if (checkpoints_.empty()) fail("brak punktów kontrolnych");
    checkSequence();
    checkCheckpointsAtCurrentSize();
    std::vector<StoredEntry> chunk;
    auto walked = store_.forEachEntry([&](const StoredEntry& entry) {
      chunk.push_back(entry);
      if (chunk.size() == chunkSize) checkChunk(chunk);
      return problems_ < maxShownProblems;
    });
    if (!walked) return std::unexpected(walked.error());
    checkChunk(chunk);
    if (problems_ < maxShownProblems) checkEnd();
    if (problems_ < maxShownProblems) checkConsistency();
    return {};
  }

  // Every cosigned checkpoint the log kept: the log's checkpoint of that
  // size, cosigned by a quorum of `signers` (their valid lines; others are
  // dropped and counted). A witness whose times go back is named, not
  // blamed on the log: its clock is its own.
  std::expected<void, std::string> checkCosigned(const CheckpointSigners& signers) {
    const auto kept = store_.allCosigned();
    if (!kept) return std::unexpected(kept.error());
    WitnessClocks clocks(signers.witnesses);
    for (const StoredCheckpoint& stored : *kept) {
      if (problems_ >= maxShownProblems) break;
      const std::string at = "kontrasygnowany punkt kontrolny " + std::to_string(stored.size);
      const auto text = openCosignedCheckpoint(stored.note, signers);
      if (!text) {
        fail(at + ": " + text.error());
        continue;
      }
      const auto checkpoint = parseCheckpoint(*text);
      const auto root = std::lower_bound(
          roots_.begin(), roots_.end(), stored.size,
          [](const auto& signedRoot, std::uint64_t size) { return signedRoot.first < size; });
      if (!checkpoint || checkpoint->size != stored.size || root == roots_.end() ||
          root->first != stored.size || root->second != checkpoint->root) {
        fail(at + ": nie jest punktem kontrolnym tego dziennika o tym rozmiarze");
        continue;
      }
      ++cosigned_;
      if (const auto byRule = keepWitnessLines(std::nullopt, stored.note, signers))
        droppedLines_ += byRule->dropped;
      clocks.counted(stored.note, stored.size);
    }
    for (const ClockStep& step : clocks.steps()) say(clockStepText(step, signers.witnesses));
    return {};
  }

  std::size_t droppedLines() const { return droppedLines_; }
  std::size_t cosignedCheckpoints() const { return cosigned_; }
  std::uint64_t problems() const { return problems_; }
  std::uint64_t entries() const { return tree_.size(); }
  std::size_t checkpoints() const { return checkpoints_.size(); }

 private:
  static constexpr std::uint64_t maxShownProblems = 20;
  static constexpr std::size_t chunkSize = 4096;

  // Signed in order 0, 1, 2, ..., each larger than the one before: a row
  // deleted or put back out of place shows here.
  void checkSequence() {
    for (std::size_t i = 0; i < checkpoints_.size(); ++i) {
      const StoredCheckpoint& at = checkpoints_[i];
      if (at.sequence != i)
        return fail("brak punktu kontrolnego nr " + std::to_string(i) + " w kolejności podpisów" +
                    " (następny ma nr " + std::to_string(at.sequence) + ")");
      if (i > 0 && at.size <= checkpoints_[i - 1].size)
        return fail("punkt kontrolny nr " + std::to_string(i) + " (rozmiar " +
                    std::to_string(at.size) + ") nie jest większy od poprzedniego (rozmiar " +
                    std::to_string(checkpoints_[i - 1].size) + ")");
    }
  }

  // Receipt signatures are most of an audit's work and independent of each
  // other: they are checked on every core, the tree is rebuilt in order.
  void checkChunk(std::vector<StoredEntry>& chunk) {
    std::vector<std::expected<std::string, std::string>> texts(chunk.size());
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    {
      std::vector<std::jthread> threads;
      for (std::size_t worker = 0; worker < workers; ++worker)
        threads.emplace_back([&, worker] {
          for (std::size_t i = worker; i < chunk.size(); i += workers)
            texts[i] = openLogNote(chunk[i].receipt, verifier_);
        });
    }
    for (std::size_t i = 0; i < chunk.size() && problems_ < maxShownProblems; ++i) {
      checkEntry(chunk[i], texts[i]);
      checkCheckpointsAtCurrentSize();
    }
    chunk.clear();
  }

  void fail(const std::string& problem) {
    ++problems_;
    say("błąd: " + problem);
  }

  void checkEntry(const StoredEntry& entry, const std::expected<std::string, std::string>& text) {
    const std::string at = "wpis " + std::to_string(tree_.size());
    if (entry.index != tree_.size())
      return fail(at + ": brak wpisu (następny ma numer " + std::to_string(entry.index) + ")");
    if (!text) fail(at + ": potwierdzenie: " + text.error());
    const std::string leafData(text ? std::string_view(*text) : noteText(entry.receipt));
    const auto registration = parseReceiptText(leafData, verifier_.name);
    if (!registration) {
      fail(at + ": nieprawidłowa treść potwierdzenia");
    } else {
      if (registration->index != entry.index)
        fail(at + ": potwierdzenie podaje nr " + std::to_string(registration->index));
      if (registration->sha256 != entry.sha256)
        fail(at + ": zapisana suma kontrolna " + entry.sha256 + " różni się od potwierdzenia");
      if (registration->received.time_since_epoch().count() != entry.received)
        fail(at + ": zapisany czas różni się od potwierdzenia");
      // The log gives each entry a time no earlier than the one before:
      // an entry slipped in with an older time shows here.
      if (registration->received < latestTime_)
        fail(at + ": czas " + formatUtc(registration->received) +
             " UTC jest wcześniejszy niż czas poprzedniego wpisu, " + formatUtc(latestTime_) +
             " UTC");
      latestTime_ = std::max(latestTime_, registration->received);
    }
    if (const auto earlier = checksums_.addNext(entry))
      fail(at + ": suma kontrolna " + entry.sha256 + " jest już we wpisie " +
           std::to_string(*earlier));
    for (const StoredNode& node : tree_.append(leafHash(leafData))) checkNode(node);
  }

  void checkNode(const StoredNode& expected) {
    ++nodes_;
    const auto stored = store_.node(expected.level, expected.index);
    if (!stored || *stored != expected.hash)
      fail("węzeł drzewa " + std::to_string(expected.level) + "/" + std::to_string(expected.index) +
           (stored ? " ma inną wartość" : ": " + stored.error()));
  }

  void checkCheckpointsAtCurrentSize() {
    while (nextCheckpoint_ < checkpoints_.size() &&
           checkpoints_[nextCheckpoint_].size <= tree_.size()) {
      const StoredCheckpoint& stored = checkpoints_[nextCheckpoint_++];
      const std::string at = "punkt kontrolny " + std::to_string(stored.size);
      if (stored.size < tree_.size()) {
        fail(at + ": nie odpowiada żadnemu rozmiarowi drzewa");
        continue;
      }
      const auto text = openLogNote(stored.note, verifier_);
      if (!text) {
        fail(at + ": " + text.error());
        continue;
      }
      const auto checkpoint = parseCheckpoint(*text);
      if (!checkpoint)
        fail(at + ": " + checkpoint.error());
      else if (checkpoint->origin != verifier_.name)
        fail(at + ": inny dziennik");
      else if (checkpoint->size != stored.size)
        fail(at + ": inny rozmiar w treści");
      else if (checkpoint->root != tree_.root())
        fail(at + ": korzeń drzewa nie zgadza się z wpisami");
      else
        roots_.push_back({checkpoint->size, checkpoint->root});
    }
  }

  void checkEnd() {
    if (nextCheckpoint_ < checkpoints_.size())
      fail("punkt kontrolny " + std::to_string(checkpoints_[nextCheckpoint_].size) +
           " obejmuje wpisy, których nie ma");
    if (!checkpoints_.empty() && checkpoints_.back().size != tree_.size())
      fail("ostatni punkt kontrolny nie obejmuje wszystkich wpisów");
    const auto storedNodes = store_.nodeCount();
    if (!storedNodes)
      fail(storedNodes.error());
    else if (*storedNodes != nodes_)
      fail("w bazie jest " + std::to_string(*storedNodes) + " węzłów drzewa zamiast " +
           std::to_string(nodes_));
  }

  // Each checkpoint extends the one signed before it, by the proof a
  // witness would be given (RFC 6962), built from the stored nodes.
  void checkConsistency() {
    for (std::size_t i = 1; i < roots_.size() && problems_ < maxShownProblems; ++i) {
      const auto& [oldSize, oldRoot] = roots_[i - 1];
      const auto& [newSize, newRoot] = roots_[i];
      const auto proof = consistencyProof(store_, oldSize, newSize);
      if (!proof || !verifyConsistency(oldSize, newSize, oldRoot, newRoot, *proof))
        fail("punkt kontrolny " + std::to_string(newSize) + " nie jest spójny z " +
             std::to_string(oldSize) + (proof ? "" : ": " + proof.error()));
    }
  }

  Store& store_;
  const NoteVerifier verifier_;
  std::vector<StoredCheckpoint> checkpoints_;
  std::vector<std::pair<std::uint64_t, MerkleHash>> roots_;  // of the checkpoints that passed
  std::size_t nextCheckpoint_ = 0;
  TreeFrontier tree_;
  sys_seconds latestTime_{};
  ChecksumIndex checksums_;  // each checksum may be registered once only
  std::uint64_t nodes_ = 0;
  std::size_t cosigned_ = 0;
  std::size_t droppedLines_ = 0;
  std::uint64_t problems_ = 0;
};

}  // namespace

int auditDatabase(const std::string& db, const std::string& vkey,
                  std::span<const std::string> witnesses, const std::string* quorum) {
  const auto log = LogSnapshot::open(db, vkey);
  if (!log) return log.error();
  const auto signers = cosigningWitnesses(log->verifier(), witnesses, quorum);
  if (!signers) return usageError(signers.error());
  Audit audit(log->store(), log->verifier());
  if (auto ran = audit.run(); !ran) {
    complain(ran.error());
    return 1;
  }
  if (!signers->witnesses.empty() && audit.problems() == 0) {
    if (auto ran = audit.checkCosigned(*signers); !ran) {
      complain(ran.error());
      return 1;
    }
  }
  if (audit.problems() != 0) {
    say("Dziennik " + log->verifier().name + " NIE przeszedł kontroli.");
    return finishOutput(1);
  }
  say("Dziennik " + log->verifier().name + " jest spójny: rozmiar " +
      std::to_string(audit.entries()) + ", punktów kontrolnych " +
      std::to_string(audit.checkpoints()) +
      (signers->witnesses.empty()
           ? std::string()
           : ", kontrasygnowanych " + std::to_string(audit.cosignedCheckpoints())) +
      ".");
  if (audit.droppedLines() > 0)
    say("W kontrasygnowanych punktach kontrolnych pominięto wierszy świadków: " +
        std::to_string(audit.droppedLines()) +
        " (nieprawidłowe, nieznanych świadków albo późniejsze od wcześniejszego tego samego "
        "świadka); liczą się tylko prawidłowe.");
  return finishOutput(0);
}

int auditCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "vkey", "quorum"};
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* vkey = parsed->option("vkey");
  if (!db || !vkey || !parsed->positional.empty()) return usageError("audit wymaga --db i --vkey");
  const std::string* quorum = parsed->option("quorum");
  if (witnessArgs.repeated.empty() && quorum) return usageError("--quorum wymaga --witness");
  return auditDatabase(*db, *vkey, witnessArgs.repeated, quorum);
}
