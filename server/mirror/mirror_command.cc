#include "mirror/mirror_command.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "cli/arguments.h"
#include "cli/output.h"
#include "cli/readiness.h"
#include "cli/stop_signals.h"
#include "log/timestamp.h"
#include "mirror/copy_metrics.h"
#include "mirror/evidence.h"
#include "mirror/mirror.h"
#include "mirror/mirror_metrics.h"
#include "mirror/step_journal.h"
#include "serve/page.h"
#include "serve/proofs.h"
#include "serve/service.h"
#include "store/database_lock.h"
#include "store/log_key.h"
#include "store/log_settings.h"
#include "store/store.h"
#include "store/stored_log_check.h"

namespace {

constexpr std::string_view readOnlyFlag = "--read-only";
constexpr std::string_view onceFlag = "--once";

std::optional<unsigned long> positiveNumber(const std::string& text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0)
    return std::nullopt;
  return value;
}

struct MirrorCommandLine {
  std::string from;
  std::string db;
  CheckpointSigners settings;
  std::optional<std::chrono::seconds> interval;  // none: once
  std::optional<ListenAddress> metrics;          // with an interval only
};

std::expected<MirrorCommandLine, std::string> mirrorCommandLine(std::span<const std::string> args) {
  constexpr std::string_view flags[] = {onceFlag};
  const Extracted extracted = extractRepeated(args, "witness", flags);
  constexpr std::string_view known[] = {"from", "vkey", "db", "quorum", "interval", "metrics"};
  const auto parsed = parseArguments(extracted.rest, known);
  if (!parsed) return std::unexpected(parsed.error());
  const std::string* from = parsed->option("from");
  const std::string* vkey = parsed->option("vkey");
  const std::string* db = parsed->option("db");
  if (!from || !vkey || !db || !parsed->positional.empty())
    return std::unexpected("mirror wymaga --from, --vkey i --db");
  MirrorCommandLine line{*from, *db, {}, {}, {}};
  auto verifier = loadVerifier(*vkey);
  if (!verifier) return std::unexpected("--vkey: " + verifier.error());
  line.settings.log = std::move(*verifier);
  for (const std::string& text : extracted.repeated) {
    auto witness = parseCosignatureVerifierKey(text);
    if (!witness) return std::unexpected("--witness " + text + ": " + witness.error());
    line.settings.witnesses.push_back(std::move(*witness));
  }
  if (auto repeated = repeatedWitness(line.settings.witnesses)) return std::unexpected(*repeated);
  line.settings.quorum = line.settings.witnesses.size();
  if (const std::string* quorum = parsed->option("quorum")) {
    const auto value = positiveNumber(*quorum);
    if (!value || *value > line.settings.witnesses.size())
      return std::unexpected("--quorum musi być liczbą od 1 do liczby świadków (--witness)");
    line.settings.quorum = *value;
  }
  const bool once = !extracted.flags.empty();
  if (const std::string* interval = parsed->option("interval")) {
    const auto seconds = positiveNumber(*interval);
    if (!seconds || once) return std::unexpected("podaj --once albo --interval SEKUNDY (> 0)");
    line.interval = std::chrono::seconds(*seconds);
  }
  const auto metrics = metricsAddress(parsed->option("metrics"));
  if (!metrics) return std::unexpected(metrics.error());
  line.metrics = *metrics;
  if (line.metrics && !line.interval) return std::unexpected("--metrics wymaga --interval");
  return line;
}

// The copy's database: made on the first run and bound to the log's key.
std::expected<std::unique_ptr<Store>, std::string> openCopy(const std::string& path,
                                                            const NoteVerifier& verifier) {
  const std::string key = formatVerifierKey(verifier);
  const bool exists = ::access(path.c_str(), F_OK) == 0;
  auto store = Store::open(path, exists ? Store::Mode::readWrite : Store::Mode::create);
  if (!store) return store;
  const auto stored = (*store)->setting(verifierSetting);
  if (!stored) return std::unexpected(stored.error());
  if (*stored && **stored != key)
    return std::unexpected(path + ": baza należy do innego klucza dziennika (" + **stored + ")");
  if (!*stored)
    if (auto saved = (*store)->saveSetting(verifierSetting, key); !saved)
      return std::unexpected(saved.error());
  return store;
}

// One mirror per copy (see DatabaseLock): made first if it does not exist.
std::expected<DatabaseLock, std::string> lockedCopy(const std::string& path,
                                                    const NoteVerifier& verifier) {
  if (::access(path.c_str(), F_OK) != 0) {
    auto made = openCopy(path, verifier);
    if (!made) return std::unexpected(made.error());
  }
  return DatabaseLock::take(path);
}

// Blocks SIGINT and SIGTERM: they end the wait between steps, or a step
// between two of its bundles, never a commit half-way.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// A stop asked for during a step, left pending for stopRequested() to take.
bool stopPending(const sigset_t& signals) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (const int signal : {SIGINT, SIGTERM})
    if (sigismember(&signals, signal) == 1 && sigismember(&pending, signal) == 1) return true;
  return false;
}

// A mirror whose metrics show the lie it found steps no more, but answers
// scrapes until it is stopped, so that the alert sees it.
void awaitStop(const sigset_t& signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
}

bool stopRequested(const sigset_t& signals, std::chrono::seconds wait) {
  timespec timeout{static_cast<time_t>(wait.count()), 0};
  for (;;) {
    const int got = sigtimedwait(&signals, nullptr, &timeout);
    if (got > 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: the wait is over
  }
}

}  // namespace

// What `mirror` exits with: 0 caught up (or stopped), 1 the log lied (with
// evidence kept), 2 a usage error, 3 with --once the log could not be read
// or checked now, whatever it served, and 4 the copy could not be kept (its
// disk, its database, another mirror on it, the metrics address): the
// mirror's own fault, which a restart may cure. With --interval the mirror waits and tries again
// after either of the last two, and exits only when stopped or for 1 or 2.
constexpr int logUnavailableStatus = 3;
constexpr int copyFaultStatus = 4;

namespace {

struct MirrorRun {
  const MirrorCommandLine& line;
  Store& store;
  LogSource& source;
  const sigset_t& signals;
  std::optional<MirrorMetrics>& metrics;
  bool scraped = false;
  StepJournal journal;
};

std::string nextTry(const MirrorCommandLine& line) {
  return line.interval ? "; kolejna próba za " + std::to_string(line.interval->count()) + " s" : "";
}

// The exit status when a step ends the run; nothing when the steps go on.
std::optional<int> stepEnds(MirrorRun& run, const MirrorProblem& problem) {
  switch (problem.kind) {
    case MirrorProblem::Kind::lying: {
      const auto kept = keepEvidence(run.line.db, run.source.url(), problem);
      complain("DZIENNIK NIEWIARYGODNY: " + problem.message + "; kopia pozostaje bez zmian" +
               (kept ? "; dowody zapisano w " + *kept : "; nie zapisano dowodów: " + kept.error()));
      if (run.scraped) {
        complain("kopia nie będzie już uaktualniana; metryki działają do zatrzymania (SIGTERM)");
        awaitStop(run.signals);
      }
      return 1;
    }
    case MirrorProblem::Kind::stopped:
      complain("zatrzymano");
      return 0;
    case MirrorProblem::Kind::local:
      run.journal.failed();
      // Not the log's doing: whatever it served was checked before a write.
      complain("błąd kopii, nie dziennika: " + problem.message + "; sprawdź dysk i bazę " +
               run.line.db + nextTry(run.line));
      if (!run.line.interval) return copyFaultStatus;
      return std::nullopt;
    case MirrorProblem::Kind::unavailable:
      // A fetch cut short by the stop fails like a log that does not answer.
      if (stopPending(run.signals)) {
        complain("zatrzymano");
        return 0;
      }
      run.journal.failed();
      complain("dziennik niedostępny albo nie do sprawdzenia teraz: " + problem.message +
               nextTry(run.line));
      if (!run.line.interval) return logUnavailableStatus;
      return std::nullopt;
  }
  return 1;
}

int stepUntilStopped(MirrorRun& run) {
  const std::function<bool()> stopping = [&signals = run.signals] { return stopPending(signals); };
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const auto step = mirrorStep(run.store, run.source, run.line.settings, stopping,
                                 run.line.interval.value_or(defaultStepInterval));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (run.metrics) run.metrics->stepped(step, run.line.settings.log, MirrorMetrics::Clock::now());
    if (step) {
      if (const auto said =
              run.journal.caughtUp(step->from, step->to, took, StepJournal::Clock::now()))
        complain(*said);
      // The copy's file alone stays whole between steps: a reader (serve
      // --read-only) may hold it when the mirror stops.
      if (const auto folded = run.store.foldWal(false); !folded) complain(folded.error());
    } else if (const auto status = stepEnds(run, step.error())) {
      return *status;
    }
    if (!run.line.interval) return 0;
    if (stopRequested(run.signals, *run.line.interval)) {
      complain("zatrzymano");
      return 0;
    }
  }
}

}  // namespace

int mirrorCommand(std::span<const std::string> args) {
  auto line = mirrorCommandLine(args);
  if (!line) return usageError(line.error());
  const sigset_t signals = stopSignals();
  auto source = httpLogSource(line->from, [&signals] { return stopPending(signals); });
  if (!source) return usageError(source.error());
  auto lock = lockedCopy(line->db, line->settings.log);
  if (!lock) {
    complain("błąd kopii, nie dziennika: " + lock.error());
    return copyFaultStatus;
  }
  auto store = openCopy(line->db, line->settings.log);
  if (!store) {
    complain("błąd kopii, nie dziennika: " + store.error());
    return copyFaultStatus;
  }
  std::optional<MirrorMetrics> metrics;
  std::unique_ptr<MetricsListener> scrapes;
  if (line->metrics) {
    metrics.emplace(*line->interval, MirrorMetrics::Clock::now());
    auto listening = listenForMirrorScrapes(*line->metrics, *metrics, line->db);
    if (!listening) {
      complain(listening.error());
      return copyFaultStatus;
    }
    scrapes = std::move(*listening);
  }
  MirrorRun run{*line,
                **store,
                **source,
                signals,
                metrics,
                scrapes != nullptr,
                StepJournal(line->settings.log.name, StepJournal::Clock::now())};
  const int status = stepUntilStopped(run);
  if (auto folded = foldWalAtStop(line->db); !folded) complain(folded.error());
  return status;
}

// ---------------------------------------------------------------- serve --read-only

bool isReadOnlyServe(std::span<const std::string> args) {
  return std::ranges::find(args, std::string(readOnlyFlag)) != args.end();
}

int readOnlyServeCommand(std::span<const std::string> args) {
  constexpr std::string_view flags[] = {readOnlyFlag};
  const Extracted extracted = extractRepeated(args, "", flags);
  constexpr std::string_view known[] = {"db", "listen", "opens", "closes", "metrics"};
  const auto parsed = parseArguments(extracted.rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* listen = parsed->option("listen");
  if (!db || !listen || !parsed->positional.empty())
    return usageError("serve --read-only wymaga --db i --listen");
  const auto address = parseListenAddress(*listen);
  if (!address) return usageError("nieprawidłowy adres --listen (HOST:PORT): " + *listen);
  const auto scrapeAddress = metricsAddress(parsed->option("metrics"));
  if (!scrapeAddress) return usageError(scrapeAddress.error());
  holdStopSignals();  // one before ready ends the start cleanly (see runService)

  auto store = Store::open(*db, Store::Mode::readOnly);
  if (!store) {
    complain(store.error());
    return 1;
  }
  const auto key = (*store)->setting(verifierSetting);
  const auto verifier = key && *key ? parseVerifierKey(**key)
                                    : std::unexpected(*db + ": brak klucza weryfikującego w bazie");
  if (!verifier) {
    complain(verifier.error());
    return 1;
  }
  // A copy edited in the database is not served: the takeover would hand it out.
  if (auto checked = checkStoredLog(**store, *verifier); !checked) {
    complain("odmowa startu: " + checked.error());
    return 1;
  }
  // The window for the page: given, or as the log's own database keeps it.
  const auto instant = [&](std::string_view name) -> std::optional<sys_seconds> {
    if (const std::string* given = parsed->option(name)) return parseRfc3339Utc(*given);
    const auto stored = (*store)->setting(name == "opens" ? opensSetting : closesSetting);
    return stored && *stored && !(*stored)->empty() ? parseRfc3339Utc(**stored) : std::nullopt;
  };
  const auto closes = instant("closes");
  const auto opens = instant("opens");
  if (!closes)
    return usageError("podaj --closes (koniec zgłoszeń, dla strony): baza kopii go nie zna");

  PageFacts facts{.origin = verifier->name,
                  .verifierKey = formatVerifierKey(*verifier),
                  .opens = opens,
                  .closes = *closes,
                  .checkpoint = {}};
  CopyMetrics metrics;
  std::unique_ptr<MetricsListener> scrapes;
  if (*scrapeAddress) {
    auto listening = listenForCopyScrapes(**scrapeAddress, metrics, *db);
    if (!listening) {
      complain(listening.error());
      return 1;
    }
    scrapes = std::move(*listening);
  }
  ProofReader reader(std::move(*store));
  const auto served = runReadOnlyService(
      *address, reader, serviceLimits, std::move(facts),
      [&](const ListenAddress& bound) {
        const std::string listening = "kopia dziennika " + verifier->name + " (tylko odczyt) na " +
                                      bound.host + ":" + std::to_string(bound.port);
        complain(listening);
        notifyReady(listening);
      },
      scrapes ? &metrics : nullptr);
  scrapes.reset();
  if (!served) {
    complain(served.error());
    return 1;
  }
  complain("zatrzymano");
  return 0;
}
