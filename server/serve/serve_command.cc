#include "serve/serve_command.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "cli/arguments.h"
#include "cli/output.h"
#include "cli/readiness.h"
#include "cli/stop_signals.h"
#include "http/outgoing_trust.h"
#include "log/checkpoint.h"
#include "log/note.h"
#include "serve/metrics_service.h"
#include "serve/proofs.h"
#include "serve/serve_settings.h"
#include "serve/serve_witnesses.h"
#include "serve/service.h"
#include "store/database_lock.h"
#include "store/log_key.h"
#include "store/stored_log_check.h"

namespace {

// GET /metrics on its own address: the counters, and the log's and the
// database's sizes as they are at the scrape; with witnesses, the newest
// checkpoint their quorum cosigned.
std::expected<std::unique_ptr<MetricsListener>, std::string> listenForScrapes(
    const ServeSettings& settings, CollectMetrics& metrics, const Sequencer& sequencer,
    const WitnessAlarms& alarms, const LogWitnessing* witnessing,
    const CheckpointSigners& signers) {
  auto listener = MetricsListener::start(*settings.metrics, [&, witnessing] {
    CollectMetrics::Storage storage;
    if (auto sampled = sampleStorage(settings.db))
      storage = *sampled;
    else
      complain(sampled.error());
    const WitnessAlarm alarm = alarms.current();
    for (const WitnessAlarm::Report& report : alarm.larger)
      storage.largestWitnessedSize = std::max(storage.largestWitnessedSize, report.size);
    storage.witnessesReportingLarger = alarm.larger.size();
    storage.registrationHalted = alarm.halted;
    const auto opened = openLogNote(*sequencer.latestCheckpoint(), settings.signer.verifier);
    if (const auto tree = opened ? parseCheckpoint(*opened) : std::unexpected(opened.error()))
      storage.logSize = tree->size;
    if (witnessing)
      if (const auto cosigned = quorumCosigned(*witnessing->published(), signers)) {
        storage.cosignedSize = cosigned->size;
        storage.cosignedAt = cosigned->at;
      }
    return metrics.render(storage);
  });
  if (listener)
    complain("metryki na " + (*listener)->bound().host + ":" +
             std::to_string((*listener)->bound().port) + "/metrics");
  return listener;
}

// What a stop does before the service ends: with witnesses, it finishes
// the round (finishRound) while the service still answers; a second signal
// stops the witnesses, which ends that wait.
Finishing finishing(Sequencer& sequencer, LogWitnessing* witnessing, CosignedKeeper* keeper,
                    std::chrono::milliseconds wait) {
  if (!witnessing || !keeper) return {};
  return {.run = [&sequencer, witnessing, keeper,
                  wait] { finishRound(sequencer, *witnessing, *keeper, wait); },
          .cut = [witnessing] { witnessing->stop(); }};
}

// A log restored short meets the witnesses that hold more before it signs
// anything new; one that does not answer holds the start up only for its
// timeout, and a stop signal not at all.
void awaitFirstAnswers(LogWitnessing& witnessing) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + WitnessingSettings{}.timeout + std::chrono::milliseconds(500);
  while (!stopSignalHeld() && Clock::now() < deadline)
    if (witnessing.awaitFirstAnswers(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(100))))
      return;
}

}  // namespace

int serveCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db",    "key",     "listen",        "closes",
                                        "opens", "metrics", "witness-quorum"};
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  auto settings = serveSettings(*parsed);
  if (!settings) return usageError(settings.error());
  auto witnessing = witnessingSettings(witnessArgs.repeated, parsed->option("witness-quorum"));
  if (!witnessing) return usageError(witnessing.error());
  // From here a stop signal ends the start cleanly (see runService).
  holdStopSignals();
  if (!witnessing->witnesses.empty())
    if (auto trusted = checkTrustedRootsFromEnvironment(); !trusted)
      return usageError(trusted.error());
  keepKeyOutOfDumps();
  auto signer = loadSigner(*parsed->option("key"));
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  settings->signer = std::move(*signer);

  // Before anything is written: one serving process per database.
  const auto lock = DatabaseLock::take(settings->db);
  if (!lock) {
    complain(lock.error());
    return 1;
  }
  auto store = Store::open(settings->db, Store::Mode::readWrite);
  if (!store) {
    complain(store.error());
    return 1;
  }
  if (auto bound = requireStoreKey(**store, *settings); !bound) {
    complain(bound.error());
    return 1;
  }
  const auto record = std::make_shared<RecordFile>(settings->db, settings->signer.verifier);
  if (auto guarded = guardAgainstFork(**store, settings->signer, *record); !guarded) {
    complain("odmowa startu: " + guarded.error());
    return 1;
  }
  // Before anything is served: an entry edited in the database would be
  // answered from (a repeat's receipt) or handed to the copies. The
  // checksums are indexed on the way, for the sequencer.
  auto checksums = std::make_shared<ChecksumIndex>();
  if (auto checked = checkStoredLog(**store, settings->signer.verifier, checksums.get());
      !checked) {
    complain("odmowa startu: " + checked.error());
    return 1;
  }
  if (auto noted = noteWindow(**store, *settings); !noted) {
    complain(noted.error());
    return 1;
  }
  // The page checks the cosignatures of the same witnesses, to the same quorum.
  std::vector<CosignatureVerifier> pageWitnesses = witnessKeys(*witnessing);
  const std::size_t pageQuorum = witnessing->quorum;
  const std::chrono::milliseconds stopWait = witnessing->stopWait;
  auto witnesses =
      startingWitnesses(std::move(*witnessing), settings->db, **store, settings->signer.verifier);
  if (!witnesses) {
    complain(witnesses.error());
    return 1;
  }
  std::vector<std::string> witnessNames;
  for (const CosignatureVerifier& witness : pageWitnesses) witnessNames.push_back(witness.name);
  CollectMetrics metrics(std::move(witnessNames), pageQuorum);
  CollectMetrics* const counting = settings->metrics ? &metrics : nullptr;
  auto sequencer = Sequencer::start(
      std::move(*store), settings->signer, settings->window,
      [record, witnessed = witnesses->get()](const std::string& note) {
        auto written = record->write(note);
        if (written && witnessed) witnessed->recorded(note);
        return written;
      },
      counting, std::move(checksums));
  if (!sequencer) {
    complain(sequencer.error());
    return 1;
  }
  WitnessAlarms alarms(**sequencer);
  // The scrapes check the published checkpoint's cosignatures as the page does.
  const CheckpointSigners signers{settings->signer.verifier, pageWitnesses, pageQuorum};
  std::unique_ptr<MetricsListener> scrapes;
  if (settings->metrics) {
    auto listening =
        listenForScrapes(*settings, metrics, **sequencer, alarms, witnesses->get(), signers);
    if (!listening) {
      complain(listening.error());
      return 1;
    }
    scrapes = std::move(*listening);
  }
  auto readStore = Store::open(settings->db, Store::Mode::readOnly);
  if (!readStore) {
    complain(readStore.error());
    return 1;
  }
  ProofReader proofs(std::move(*readStore), (*sequencer)->checksums());
  std::unique_ptr<CosignedKeeper> keeper;
  if (LogWitnessing* witnessed = witnesses->get()) {
    auto keeping = Store::open(settings->db, Store::Mode::readWrite);
    if (!keeping) {
      complain(keeping.error());
      return 1;
    }
    keeper =
        std::make_unique<CosignedKeeper>(std::move(*keeping), signers, std::chrono::seconds(1));
    witnessed->start(
        {.alarmChanged = [&alarms](const WitnessAlarm& alarm) { alarms.changed(alarm); },
         .cosigned =
             [&keeper = *keeper, counting](const std::string& note) {
               keeper.keep(note);
               if (const auto checkpoint = parseCheckpoint(noteText(note)); checkpoint && counting)
                 counting->cosignedPublished(checkpoint->size, CollectMetrics::SystemClock::now());
             },
         .linesDropped =
             [counting](const std::string& witness, std::size_t lines) {
               if (counting) counting->witnessLinesDropped(witness, lines);
             },
         .called =
             [counting](const std::string& witness, std::optional<WitnessFailureKind> failure) {
               if (counting)
                 counting->witnessCalled(witness, failure, CollectMetrics::SystemClock::now());
             }});
    awaitFirstAnswers(*witnessed);
    proofs.followPublished([witnessed] { return witnessed->published(); });
  } else {
    proofs.followPublished([&sequencer = **sequencer] { return sequencer.latestCheckpoint(); });
  }

  PageFacts pageFacts{.origin = settings->signer.verifier.name,
                      .verifierKey = formatVerifierKey(settings->signer.verifier),
                      .opens = settings->window.opens,
                      .closes = settings->window.closes,
                      .checkpoint = {},
                      .witnesses = std::move(pageWitnesses),
                      .quorum = pageQuorum,
                      .witnessAlarm = [&alarms] { return alarmText(alarms.current()); }};
  const auto served = runService(
      settings->listen, **sequencer, proofs, serviceLimits, std::move(pageFacts),
      [&](const ListenAddress& bound) {
        const std::string listening = "dziennik " + settings->signer.verifier.name +
                                      " przyjmuje zgłoszenia na " + bound.host + ":" +
                                      std::to_string(bound.port);
        complain(listening);
        // Only now: the witnesses' first answers were awaited before listening.
        notifyReady(listening);
      },
      counting, finishing(**sequencer, witnesses->get(), keeper.get(), stopWait));
  scrapes.reset();
  if (*witnesses) (*witnesses)->stop();
  (*sequencer)->stop();
  keeper.reset();
  if (!served) {
    complain(served.error());
    return 1;
  }
  // The file alone then holds the whole log: a copy of it is a backup.
  if (auto folded = foldWalAtStop(settings->db); !folded) complain(folded.error());
  complain("zatrzymano");
  return 0;
}
