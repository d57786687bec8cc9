/*
 * Implements the program's subcommands, from making a key to serving the log and checking what it
 * signed. Each command parses its arguments, loads its keys, does its work through the store and
 * log modules, and returns an exit status: 0 for success, 1 for a failure or a negative verdict, 2
 * for wrong usage. Verdicts and keys go to stdout and finish through finishOutput(), while errors
 * and service messages go to stderr. Commands that load or make the log's private key call
 * keepKeyOutOfDumps() first. The longest path is serveCommand(), where the order of start and stop
 * matters.
 */
#include "serve/commands.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/arguments.h"
#include "log/checkpoint.h"
#include "store/checksum_index.h"
#include "store/database_lock.h"
#include "hex.h"
#include "store/key_access.h"
#include "store/key_file.h"
#include "serve/log_witnessing.h"
#include "serve/metrics_service.h"
#include "mirror/mirror.h"
#include "log/note.h"
#include "serve/proofs.h"
#include "log/receipt.h"
#include "serve/sequencer.h"
#include "serve/service.h"
#include "store/signed_record.h"
#include "store/store.h"
#include "log/timestamp.h"

const char* const usageText =
    "Użycie:\n"
    "  tq-collect keygen --origin NAZWA --key PLIK\n"
    "  tq-collect keygen --cosigner --origin NAZWA --key PLIK\n"
    "  tq-collect vkey --key PLIK\n"
    "  tq-collect init --db PLIK --key PLIK\n"
    "  tq-collect serve --db PLIK --key PLIK --listen HOST:PORT --closes CZAS [--opens CZAS]\n"
    "                   [--witness KLUCZ@URL... [--witness-quorum K]]\n"
    "                   [--metrics HOST:PORT]\n"
    "  tq-collect serve --read-only --db PLIK --listen HOST:PORT [--closes CZAS] [--opens CZAS]\n"
    "  tq-collect mirror --from URL --vkey KLUCZ --db PLIK [--witness KLUCZ... [--quorum K]]\n"
    "                    [--once | --interval SEKUNDY]\n"
    "  tq-collect verify --db PLIK --vkey KLUCZ --closes CZAS ŚCIEŻKA...\n"
    "  tq-collect audit --db PLIK --vkey KLUCZ\n"
    "  tq-collect check PLIK_DOWODU --vkey KLUCZ [--witness KLUCZ... [--quorum K]] [PLIK]\n"
    "  tq-collect witness --db PLIK --key PLIK --listen HOST:PORT --log KLUCZ...\n"
    "CZAS w UTC według RFC 3339, np. 2026-11-21T00:00:00Z.\n";

namespace {

constexpr std::size_t keyFileLimit = 4096;
constexpr std::size_t proofFileLimit = 1 << 20;
// Written by init and compared by serve at each start. Under another name, existing databases
// would look as if they belonged to no key and serve would refuse them.
constexpr std::string_view verifierSetting = "verifier-key";
// The window of the latest serve, shown on a read-only copy's page; no check
// relies on it (verify takes the deadline from its caller).
constexpr std::string_view opensSetting = "opens";
constexpr std::string_view closesSetting = "closes";

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }
// Goes to stderr so that stdout carries only a command's result, which scripts can read and
// finishOutput() checks.
void complain(const std::string& line) {
  std::fputs(("tq-collect: " + line + "\n").c_str(), stderr);
}

int usageError(const std::string& problem) {
  complain(problem);
  std::fputs(usageText, stderr);
  return 2;
}

// Reads errno, so call it right after the call that failed, before anything else can overwrite the
// value.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A small file, whole; a larger one is refused rather than read.
std::expected<std::string, std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(systemError("nie można otworzyć", path));
  // One byte more than the limit is asked for: getting it proves the file too large without asking
  // for its size first.
  std::string content(limit + 1, '\0');
  const std::size_t got = std::fread(content.data(), 1, content.size(), file.get());
  if (std::ferror(file.get())) return std::unexpected(systemError("błąd odczytu", path));
  if (got > limit)
    return std::unexpected(path + ": plik jest za duży (więcej niż " + std::to_string(limit) +
                           " bajtów)");
  content.resize(got);
  return content;
}

// The result is a view into `text`, which must outlive it. Text of white space alone gives an
// empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The SHA-256 of a regular file, read in pieces, as 64 lowercase hex digits.
std::expected<std::string, std::string> fileChecksum(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(systemError("nie można otworzyć", path));
  struct stat info {};
  // Asks about the open file rather than the path, so what is checked here is the very file that
  // is hashed below.
  if (::fstat(::fileno(file.get()), &info) != 0)
    return std::unexpected(systemError("błąd odczytu", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(path + ": to nie jest zwykły plik");

  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected("SHA-256 niedostępne");
  std::array<unsigned char, 1 << 16> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    EVP_DigestUpdate(context.get(), buffer.data(), got);
  // fread returns 0 both at the end of the file and on an error. Without this test the digest of
  // the part read so far would pass for that of the whole file.
  if (std::ferror(file.get())) return std::unexpected(systemError("błąd odczytu", path));
  Sha256Digest digest{};
  EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
  return toLowerHex(digest);
}

// The key file must be readable by its owner alone; its bytes are wiped once
// parsed, leaving the seed in the signer alone.
std::expected<NoteSigner, std::string> loadSigner(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("nie można otworzyć", path));
  // The extra byte shows a file over the limit: 4096 bytes are accepted, 4097 are refused below.
  std::string text(keyFileLimit + 1, '\0');
  // The permissions are checked on the open descriptor, so the file checked is the file read. If
  // the check fails, nothing is read.
  auto checked = requirePrivateKeyFile(fd, path);
  const ssize_t got = checked ? ::read(fd, text.data(), text.size()) : 0;
  // Saved before close(), which may change errno.
  const int readError = errno;
  ::close(fd);
  if (!checked) return std::unexpected(checked.error());
  if (got < 0) return std::unexpected("błąd odczytu " + path + ": " + std::strerror(readError));
  auto signer = static_cast<std::size_t>(got) <= keyFileLimit
                    ? parseSignerKey(trimmed(std::string_view(text).substr(0, got)))
                    : std::unexpected(std::string("plik jest za duży"));
  // Done before the result of parsing is looked at, so the text is wiped for a key that was
  // refused as well as for one that was accepted.
  OPENSSL_cleanse(text.data(), text.size());
  if (!signer) return std::unexpected(path + ": " + signer.error());
  return signer;
}

// A verifier key given as its text or as the path of a file that holds it.
std::expected<NoteVerifier, std::string> loadVerifier(const std::string& keyOrPath) {
  // The argument is tried as a key first and as a path second. When no file of that name exists,
  // the error reported is the one from parsing the key, since that is the only reading left.
  auto direct = parseVerifierKey(trimmed(keyOrPath));
  if (direct) return direct;
  if (::access(keyOrPath.c_str(), F_OK) != 0)
    return std::unexpected("klucz weryfikujący: " + direct.error());
  const auto text = readSmallFile(keyOrPath, keyFileLimit);
  if (!text) return std::unexpected(text.error());
  auto fromFile = parseVerifierKey(trimmed(*text));
  if (!fromFile) return std::unexpected(keyOrPath + ": " + fromFile.error());
  return fromFile;
}

// A result that did not reach its reader (a full disk, a closed pipe) is a
// failure, not a success nobody saw.
int finishOutput(int status) {
  // stdout is buffered, so a write may fail only at the flush. ferror also catches a failure in an
  // earlier write. Either one turns a status of 0 into 1.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    complain(std::string("nie udało się wypisać wyniku: ") + std::strerror(errno));
    return 1;
  }
  return status;
}

// A process holding the signing key leaves no core dump and no ptrace door.
void keepKeyOutOfDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// Reads taken between begin and end see one committed state of the log.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Store& store) : store_(store) {}
  // Ends the read only if begin() succeeded. A snapshot must be declared after the store it uses,
  // as verify and audit do, so that it is destroyed while the store still exists.
  ~ReadSnapshot() {
    if (begun_) store_.endRead();
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  std::expected<void, std::string> begin() {
    auto begun = store_.beginRead();
    begun_ = begun.has_value();
    return begun;
  }

 private:
  Store& store_;
  bool begun_ = false;
};

}  // namespace

// ---------------------------------------------------------------- keygen

int keygenCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"origin", "key"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* origin = parsed->option("origin");
  const std::string* keyPath = parsed->option("key");
  if (!origin || !keyPath || !parsed->positional.empty())
    return usageError("keygen wymaga --origin i --key");
  if (!isValidKeyName(*origin))
    return usageError("nieprawidłowa nazwa dziennika (bez spacji i znaku '+'): " + *origin);

  // Called before the key is generated, so there is no moment when the process holds the seed and
  // can still be dumped.
  keepKeyOutOfDumps();
  auto signer = generateSigner(*origin);
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  std::string keyLine = formatSignerKey(*signer);
  // The order matters: the seed is wiped once its text form exists, and the text once it has been
  // handed to the file, whether or not writing succeeded. Only the public part of the signer is
  // used after this.
  OPENSSL_cleanse(signer->seed.data(), signer->seed.size());
  auto written = writeNewKeyFile(*keyPath, keyLine);
  OPENSSL_cleanse(keyLine.data(), keyLine.size());
  if (!written) {
    complain(written.error());
    return 1;
  }
  say(formatVerifierKey(signer->verifier));
  // A key whose verifier key was never seen cannot be published: take it back.
  if (finishOutput(0) != 0) {
    removeKeyFile(*keyPath);
    complain("usunięto " + *keyPath);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- vkey

int vkeyCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"key"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* keyPath = parsed->option("key");
  if (!keyPath || !parsed->positional.empty()) return usageError("vkey wymaga --key");
  // Only the public key is printed, but it is taken from the private key file, so the same
  // protection applies.
  keepKeyOutOfDumps();
  const auto signer = loadSigner(*keyPath);
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  say(formatVerifierKey(signer->verifier));
  return finishOutput(0);
}

// ---------------------------------------------------------------- init

namespace {

// Leaves the two things serve needs for its first start: the key the database belongs to, and a
// signed checkpoint of the empty tree. That checkpoint has sequence number 0, where the audit's
// count of checkpoints begins.
std::expected<void, std::string> startEmptyLog(Store& store, const NoteSigner& signer) {
  if (auto saved = store.saveSetting(verifierSetting, formatVerifierKey(signer.verifier)); !saved)
    return saved;
  const std::string empty = formatCheckpoint({signer.verifier.name, 0, emptyTreeRoot()});
  return store.commit({.entries = {}, .nodes = {}, .checkpoint = {0, signNote(empty, signer), 0}});
}

}  // namespace

int initCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "key"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* keyPath = parsed->option("key");
  if (!db || !keyPath || !parsed->positional.empty()) return usageError("init wymaga --db i --key");
  keepKeyOutOfDumps();
  const auto signer = loadSigner(*keyPath);
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  auto store = Store::open(*db, Store::Mode::create);
  if (!store) {
    complain(store.error());
    return 1;
  }
  auto started = startEmptyLog(**store, *signer);
  // Closes the database before its files may be deleted below.
  store->reset();
  if (!started) {
    // A half-made database is removed together with SQLite's two side files, so that init can be
    // run again at the same path.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((*db + suffix).c_str());
    complain(started.error());
    return 1;
  }
  complain("założono pusty dziennik " + signer->verifier.name + " w " + *db);
  return 0;
}

// ---------------------------------------------------------------- serve

namespace {

// What serve was asked to do. serveSettings() fills in all but the signer, which serveCommand()
// loads from the key file afterwards.
struct ServeSettings {
  std::string db;
  NoteSigner signer;
  ListenAddress listen;
  Window window;
  std::optional<ListenAddress> metrics;
};

// Only parses and checks the options and opens no file, so a mistake on the command line is
// reported before the key or the database is touched.
std::expected<ServeSettings, std::string> serveSettings(const Arguments& parsed) {
  const std::string* db = parsed.option("db");
  const std::string* key = parsed.option("key");
  const std::string* listen = parsed.option("listen");
  const std::string* closes = parsed.option("closes");
  const std::string* opens = parsed.option("opens");
  if (!db || !key || !listen || !closes || !parsed.positional.empty())
    return std::unexpected("serve wymaga --db, --key, --listen i --closes");
  ServeSettings settings;
  settings.db = *db;
  const auto address = parseListenAddress(*listen);
  if (!address) return std::unexpected("nieprawidłowy adres --listen (HOST:PORT): " + *listen);
  settings.listen = *address;
  if (const std::string* metrics = parsed.option("metrics")) {
    settings.metrics = parseListenAddress(*metrics);
    if (!settings.metrics)
      return std::unexpected("nieprawidłowy adres --metrics (HOST:PORT): " + *metrics);
  }
  const auto closing = parseRfc3339Utc(*closes);
  if (!closing) return std::unexpected("nieprawidłowy czas --closes: " + *closes);
  settings.window.closes = *closing;
  // Empty is no opening time: the unit passes an unset or empty TQ_OPENS so.
  if (opens && !opens->empty()) {
    // An opening time that cannot be parsed is an error, not a window without a start. One equal
    // to the closing time is refused too, as it would leave no time to register.
    settings.window.opens = parseRfc3339Utc(*opens);
    if (!settings.window.opens) return std::unexpected("nieprawidłowy czas --opens: " + *opens);
    if (*settings.window.opens >= *closing)
      return std::unexpected("--opens musi być wcześniej niż --closes");
  }
  return settings;
}

// The date takes the first ten characters, so position 10 is the separator between date and time:
// 2026-11-21 00:00:00 becomes 2026-11-21T00:00:00Z.
std::string iso(sys_seconds instant) {
  std::string text = formatUtc(instant);
  text[10] = 'T';
  return text + "Z";
}

// The database belongs to the key `init` made it with.
std::expected<void, std::string> requireStoreKey(Store& store, const ServeSettings& settings) {
  const std::string verifier = formatVerifierKey(settings.signer.verifier);
  const auto stored = store.setting(verifierSetting);
  if (!stored) return std::unexpected(stored.error());
  // A database with no stored key is refused just like one with another key. The message then says
  // "brak" in place of the key.
  if (!*stored || **stored != verifier)
    return std::unexpected(settings.db + ": baza należy do innego klucza dziennika (" +
                           stored->value_or("brak") + ")");
  return {};
}

std::expected<void, std::string> noteWindow(Store& store, const ServeSettings& settings) {
  // A window without an opening time is saved as an empty string. Skipping it would leave the
  // opening time of an earlier run in place.
  for (const auto& [name, value] :
       {std::pair{closesSetting, iso(settings.window.closes)},
        std::pair{opensSetting,
                  settings.window.opens ? iso(*settings.window.opens) : std::string()}})
    if (auto saved = store.saveSetting(name, value); !saved) return saved;
  return {};
}

// The newest checkpoint in the store, checked against the key and the tree.
std::expected<Checkpoint, std::string> latestStoredTree(Store& store, const NoteVerifier& key) {
  const auto stored = store.latestCheckpoint();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected("w bazie nie ma żadnego punktu kontrolnego");
  const auto text = openLogNote((*stored)->note, key);
  auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!checkpoint) return std::unexpected("ostatni punkt kontrolny w bazie: " + checkpoint.error());
  // The signature shows that the key signed this checkpoint. Computing the root from the stored
  // nodes shows that the tree is still the one signed, so serve does not go on from nodes that no
  // longer match.
  const auto root = treeRoot(store, checkpoint->size);
  if (!root || *root != checkpoint->root || checkpoint->origin != key.name)
    return std::unexpected("ostatni punkt kontrolny w bazie nie zgadza się z drzewem");
  return checkpoint;
}

// The one place that lets the log sign again: the stored tree must extend
// everything recorded as signed. The record is then brought up to the store.
std::expected<void, std::string> guardAgainstFork(Store& store, const NoteSigner& signer,
                                                  RecordFile& record) {
  const auto latest = latestStoredTree(store, signer.verifier);
  if (!latest) return std::unexpected(latest.error());
  const auto records = record.read();
  if (!records) return std::unexpected(records.error());
  // Checked before the record is written, so a refused start leaves the record as it was.
  if (auto allowed = checkMaySign(store, *latest, *records); !allowed) return allowed;
  // Nothing needs writing when the record already holds a root for this size.
  if (std::ranges::any_of(*records,
                          [&](const SignedTree& r) { return r.root && r.size == latest->size; }))
    return {};
  // latestStoredTree() returns only the parsed checkpoint, while the record takes the signed note
  // itself, so the row is read again.
  const auto stored = store.latestCheckpoint();
  if (!stored || !*stored) return std::unexpected("brak punktu kontrolnego");
  return record.write((*stored)->note);
}

// Gives an empty string when no witness reports a larger log. Otherwise it names each such witness
// with its size, and adds that registration is halted only when the alarm says so.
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

// What the witnesses say against the log, as serve acts on it: the service
// log says every change, and registration halts only while the quorum is out
// of reach (see WitnessAlarm); nothing of it is recorded, as nobody signed it.
class WitnessAlarms {
 public:
  explicit WitnessAlarms(Sequencer& sequencer) : sequencer_(sequencer) {}

  void changed(const WitnessAlarm& alarm) {
    {
      // The lock covers only the copy. The sequencer is called and the message printed after it is
      // released, so a scrape or a page request does not wait for them.
      const std::lock_guard lock(mutex_);
      alarm_ = alarm;
    }
    // Two separate questions are answered here: `halted` decides whether registration stops, and
    // `larger` decides which message is written. One witness reporting a larger log while the
    // others still reach the quorum raises the alarm, yet registration goes on.
    if (alarm.halted)
      sequencer_.stopRegistering(Answer{503, std::string(logBehindText)});
    else
      sequencer_.resumeRegistering();
    if (alarm.larger.empty())
      complain("świadkowie nie podają już większego dziennika; rejestracja trwa");
    else
      complain(
          "ALARM: " + alarmText(alarm) +
          (alarm.halted ? "" : " Rejestracja trwa: pozostali świadkowie wystarczą do kworum."));
  }

  // Returns a copy made under the lock, because the scrape listener and the page ask for it while
  // the witnesses may be changing it.
  WitnessAlarm current() const {
    const std::lock_guard lock(mutex_);
    return alarm_;
  }

 private:
  Sequencer& sequencer_;
  mutable std::mutex mutex_;
  WitnessAlarm alarm_;
};

// GET /metrics on its own address: the counters, and the log's and the
// database's sizes as they are at the scrape.
std::expected<std::unique_ptr<MetricsListener>, std::string> listenForScrapes(
    const ServeSettings& settings, CollectMetrics& metrics, const Sequencer& sequencer,
    const WitnessAlarms& alarms) {
  // The function runs at each scrape and holds references to all four arguments, so they must
  // outlive the listener. serveCommand() resets the listener first when it shuts down.
  auto listener = MetricsListener::start(*settings.metrics, [&] {
    CollectMetrics::Storage storage;
    // A failed sample is logged and leaves the storage figures at their defaults. The scrape is
    // still answered, with the counters intact.
    if (auto sampled = sampleStorage(settings.db))
      storage = *sampled;
    else
      complain(sampled.error());
    const WitnessAlarm alarm = alarms.current();
    for (const WitnessAlarm::Report& report : alarm.larger)
      storage.largestWitnessedSize = std::max(storage.largestWitnessedSize, report.size);
    storage.witnessesReportingLarger = alarm.larger.size();
    storage.registrationHalted = alarm.halted;
    // The log's size is read from its newest signed checkpoint rather than counted in the
    // database. If that note does not open or parse, the size keeps its default.
    const auto opened = openLogNote(*sequencer.latestCheckpoint(), settings.signer.verifier);
    if (const auto tree = opened ? parseCheckpoint(*opened) : std::unexpected(opened.error()))
      storage.logSize = tree->size;
    return metrics.render(storage);
  });
  if (listener)
    complain("metryki na " + (*listener)->bound().host + ":" +
             std::to_string((*listener)->bound().port) + "/metrics");
  return listener;
}

// The newest checkpoint a quorum of these witnesses cosigned before, as
// kept in the store, if it is one of this log's trees: it is what /checkpoint
// shows after a restart until the witnesses cosign again.
std::vector<CosignatureVerifier> witnessKeys(const WitnessingSettings& settings) {
  std::vector<CosignatureVerifier> keys;
  for (const WitnessEndpoint& endpoint : settings.witnesses) keys.push_back(endpoint.verifier);
  return keys;
}

// Any doubt gives no note instead of an error, so an old cosigned checkpoint cannot keep serve
// from starting.
std::optional<std::string> keptCosigned(Store& store, const WitnessingSettings& settings,
                                        const NoteVerifier& key) {
  const auto kept = store.latestCosigned();
  if (!kept || !*kept) return std::nullopt;
  // The note is opened against the witnesses and quorum given for this run. One cosigned under an
  // earlier set counts only if it also satisfies the present one.
  const CheckpointSigners signers{key, witnessKeys(settings), settings.quorum};
  const auto text = openCosignedCheckpoint((*kept)->note, signers);
  const auto checkpoint = text ? parseCheckpoint(*text) : std::unexpected(text.error());
  if (!checkpoint || checkpoint->origin != key.name) return std::nullopt;
  // Cosignatures alone are not enough: the stored tree must have the same root at that size, or
  // the note is left out.
  const auto root = treeRoot(store, checkpoint->size);
  if (!root || *root != checkpoint->root) return std::nullopt;
  return (*kept)->note;
}

// The witnesses' side of serve, when any is given; not yet sending.
std::expected<std::unique_ptr<LogWitnessing>, std::string> startingWitnesses(
    WitnessingSettings settings, const std::string& db, Store& store, const NoteVerifier& key) {
  // A null pointer is a success here and means that serve runs without witnesses. Callers test the
  // pointer inside the result as well as the result.
  if (settings.witnesses.empty()) return nullptr;
  // LogWitnessing gets a read-only connection of its own, because the caller later moves `store`
  // into the sequencer.
  auto reader = Store::open(db, Store::Mode::readOnly);
  if (!reader) return std::unexpected(reader.error());
  const auto latest = store.latestCheckpoint();
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return std::unexpected("w bazie nie ma żadnego punktu kontrolnego");
  // Must come before the settings are moved into the new object on the next line.
  auto cosigned = keptCosigned(store, settings, key);
  return std::make_unique<LogWitnessing>(std::move(settings), std::move(*reader), (*latest)->note,
                                         std::move(cosigned));
}

// Keeps each checkpoint a quorum cosigned, for a restart, on a connection of
// its own (the witnesses' threads publish; the writer never waits on them).
class CosignedKeeper {
 public:
  explicit CosignedKeeper(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  void keep(const std::string& note) {
    // Parsed only to learn the size under which to keep the note; no signature is checked here. A
    // note that does not parse is dropped, and a failed save is logged without stopping the
    // service.
    const auto checkpoint = parseCheckpoint(noteText(note));
    if (!checkpoint) return;
    const std::lock_guard lock(mutex_);
    if (auto kept = store_->keepCosigned(checkpoint->size, note); !kept) complain(kept.error());
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Store> store_;
};

}  // namespace

// Starts the log in an order that lets each step rely on the ones before it. Options and key come
// first, then the database lock, then the check that the database belongs to the key and that
// signing on cannot fork the log. Only then does the sequencer take over the writing connection.
// Metrics, proofs and witnesses are attached to it, and runService() holds the command until the
// service ends. Any failure on the way returns before requests are served.
int serveCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db",    "key",     "listen",        "closes",
                                        "opens", "metrics", "witness-quorum"};
  // --witness may be repeated, so it is taken out first and the remaining arguments go through the
  // ordinary parser.
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  auto settings = serveSettings(*parsed);
  if (!settings) return usageError(settings.error());
  auto witnessing = witnessingSettings(witnessArgs.repeated, parsed->option("witness-quorum"));
  if (!witnessing) return usageError(witnessing.error());
  keepKeyOutOfDumps();
  auto signer = loadSigner(*parsed->option("key"));
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  settings->signer = std::move(*signer);

  // Before anything is written: one serving process per database.
  const auto lock = DatabaseLock::take(settings->db);
  // The lock is declared before the store and the sequencer, so it is destroyed after them when
  // the function returns. Moving it below them would free the database for another process while
  // this one might still be writing.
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
  // Shared, because the sequencer's callback keeps its own reference for as long as it may sign.
  const auto record = std::make_shared<RecordFile>(settings->db, settings->signer.verifier);
  if (auto guarded = guardAgainstFork(**store, settings->signer, *record); !guarded) {
    complain("odmowa startu: " + guarded.error());
    return 1;
  }
  // Saved only after both checks above, so a start they refuse does not change the window that a
  // read-only copy shows.
  if (auto noted = noteWindow(**store, *settings); !noted) {
    complain(noted.error());
    return 1;
  }
  // The page checks the cosignatures of the same witnesses, to the same quorum.
  std::vector<CosignatureVerifier> pageWitnesses = witnessKeys(*witnessing);
  // Both the keys and the quorum are copied out before `witnessing` is moved into
  // startingWitnesses() below.
  const std::size_t pageQuorum = witnessing->quorum;
  auto witnesses =
      startingWitnesses(std::move(*witnessing), settings->db, **store, settings->signer.verifier);
  if (!witnesses) {
    complain(witnesses.error());
    return 1;
  }
  CollectMetrics metrics;
  // Null without --metrics, which tells the sequencer and the service that there is nothing to
  // count into.
  CollectMetrics* const counting = settings->metrics ? &metrics : nullptr;
  auto sequencer = Sequencer::start(
      std::move(*store), settings->signer, settings->window,
      [record, witnessed = witnesses->get()](const std::string& note) {
        // The record comes first, and the witnesses hear of a note only if it was written.
        // Reversed, a witness could hold a checkpoint that the record does not show as signed, and
        // the check at the next start would know nothing of it.
        auto written = record->write(note);
        if (written && witnessed) witnessed->recorded(note);
        return written;
      },
      counting);
  if (!sequencer) {
    complain(sequencer.error());
    return 1;
  }
  WitnessAlarms alarms(**sequencer);
  std::unique_ptr<MetricsListener> scrapes;
  if (settings->metrics) {
    auto listening = listenForScrapes(*settings, metrics, **sequencer, alarms);
    if (!listening) {
      complain(listening.error());
      return 1;
    }
    scrapes = std::move(*listening);
  }
  // The first connection now belongs to the sequencer, so proofs are read over a separate,
  // read-only one.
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
    keeper = std::make_unique<CosignedKeeper>(std::move(*keeping));
    // Started only now because the callbacks use `alarms` and the keeper, which must both exist
    // before a witness can answer.
    witnessed->start(
        {.alarmChanged = [&alarms](const WitnessAlarm& alarm) { alarms.changed(alarm); },
         .published = [&keeper = *keeper](const std::string& note) { keeper.keep(note); }});
    // A log restored short meets the witnesses that hold more before it
    // signs anything new; one that does not answer holds the start up only
    // for its timeout.
    witnessed->awaitFirstAnswers(std::chrono::steady_clock::now() + WitnessingSettings{}.timeout +
                                 std::chrono::milliseconds(500));
    // Proofs follow the same checkpoint that is shown to clients: with witnesses the one
    // LogWitnessing has published, without them the newest one the sequencer signed.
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
  // Returns when the service ends, or with an error if it could not run. The code below shuts down
  // in the same way for both and looks at the result only afterwards.
  const auto served = runService(
      settings->listen, **sequencer, proofs, ServiceLimits{}, std::move(pageFacts),
      [&](const ListenAddress& bound) {
        complain("dziennik " + settings->signer.verifier.name + " przyjmuje zgłoszenia na " +
                 bound.host + ":" + std::to_string(bound.port));
      },
      counting);
  // The order follows who calls whom. The scrape listener reads the sequencer and the alarms, so
  // it goes first. The witnesses' threads call the alarms and the keeper, so they stop before the
  // sequencer and before the keeper is freed. Leaving this to the destructors would free the
  // keeper, declared later, ahead of the witnesses that use it.
  scrapes.reset();
  if (*witnesses) (*witnesses)->stop();
  (*sequencer)->stop();
  keeper.reset();
  if (!served) {
    complain(served.error());
    return 1;
  }
  complain("zatrzymano");
  return 0;
}

// ---------------------------------------------------------------- verify

namespace {

// One file's line; true when it was registered in time under a valid receipt.
bool verifyFile(Store& store, const ChecksumIndex& checksums, const NoteVerifier& verifier,
                sys_seconds closes, const std::string& path) {
  const auto checksum = fileChecksum(path);
  if (!checksum) {
    say(path + ": " + checksum.error());
    return false;
  }
  const std::string named = path + " " + *checksum;
  const auto index = checksums.find(*checksum);
  // A checksum that is not in the index gives a successful result holding no entry. That keeps
  // "not registered" apart from a failure to read the database.
  const auto entry =
      index ? store.entryAt(*index) : std::expected<std::optional<StoredEntry>, std::string>();
  if (!entry) {
    say(named + ": " + entry.error());
    return false;
  }
  if (!*entry) {
    say(named + " nie zgłoszono");
    return false;
  }
  // Only the signed receipt counts: the columns beside it are nobody's word.
  const auto text = openNote((*entry)->receipt, verifier);
  // The receipt must open under the published key, parse for this log and name this file's
  // checksum. The last test matters because a genuine receipt for another file could stand in the
  // row.
  const auto registration =
      text ? parseReceiptText(*text, verifier.name) : std::optional<Registration>();
  if (!text || !registration || registration->sha256 != *checksum) {
    say(named + " potwierdzenie w bazie jest nieważne: " +
        (!text           ? text.error()
         : !registration ? "nieprawidłowa treść"
                         : "dotyczy innej sumy kontrolnej"));
    return false;
  }
  const std::string registered = "nr " + std::to_string(registration->index) + ", " +
                                 formatUtc(registration->received) + " UTC";
  // The closing time itself is already too late: with --closes 2026-11-21T00:00:00Z, a receipt for
  // 23:59:59 the day before counts and one for 00:00:00 does not.
  if (registration->received >= closes) {
    say(named + " zgłoszono po terminie: " + registered + " (termin: " + formatUtc(closes) +
        " UTC)");
    return false;
  }
  say(named + " zgłoszono w terminie: " + registered);
  return true;
}

}  // namespace

int verifyCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "vkey", "closes"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* vkey = parsed->option("vkey");
  const std::string* closesText = parsed->option("closes");
  if (!db || !vkey || !closesText || parsed->positional.empty())
    return usageError("verify wymaga --db, --vkey, --closes i plików");
  const auto closes = parseRfc3339Utc(*closesText);
  if (!closes) return usageError("nieprawidłowy czas --closes: " + *closesText);
  const auto verifier = loadVerifier(*vkey);
  if (!verifier) return usageError(verifier.error());

  const auto store = Store::open(*db, Store::Mode::readOnly);
  if (!store) {
    complain(store.error());
    return 1;
  }
  // The index and the entries are read in one snapshot, so entries added by a running serve cannot
  // make the two disagree.
  ReadSnapshot snapshot(**store);
  if (auto begun = snapshot.begin(); !begun) {
    complain(begun.error());
    return 1;
  }
  ChecksumIndex checksums;
  // Builds the index over the entries once, so that each file afterwards costs a lookup and not a
  // walk through the log.
  if (auto indexed = checksums.catchUp(**store); !indexed) {
    complain(indexed.error());
    return 1;
  }
  bool allInTime = true;
  // verifyFile() stands to the left of && so that it runs for each path. The other way round, the
  // first failure would leave the remaining files without a line.
  for (const std::string& path : parsed->positional)
    allInTime = verifyFile(**store, checksums, *verifier, *closes, path) && allInTime;
  return finishOutput(allInTime ? 0 : 1);
}

// ---------------------------------------------------------------- audit

namespace {

// Recomputes the log from its entries and compares everything stored with
// it, all read in the one snapshot the caller holds.
class Audit {
 public:
  Audit(Store& store, NoteVerifier verifier) : store_(store), verifier_(std::move(verifier)) {}

  // An error is returned only when the checkpoints or entries cannot be read. What the audit finds
  // wrong goes to fail() and is counted in problems(), so a caller must look at both.
  std::expected<void, std::string> run() {
    auto checkpoints = store_.allCheckpoints();
    if (!checkpoints) return std::unexpected(checkpoints.error());
    checkpoints_ = std::move(*checkpoints);
    if (checkpoints_.empty()) fail("brak punktów kontrolnych");
    checkSequence();
    // Handles checkpoints of size 0, such as the one init signs, before the first entry makes the
    // tree larger.
    checkCheckpointsAtCurrentSize();
    std::vector<StoredEntry> chunk;
    // Entries are gathered into chunks so that their signatures can be checked in parallel without
    // holding the whole log in memory. With 10,000 entries, two chunks of 4096 are checked during
    // the walk and the last 1808 after it. Returning false ends the walk once enough problems are
    // shown.
    auto walked = store_.forEachEntry([&](const StoredEntry& entry) {
      chunk.push_back(entry);
      if (chunk.size() == chunkSize) checkChunk(chunk);
      return problems_ < maxShownProblems;
    });
    if (!walked) return std::unexpected(walked.error());
    checkChunk(chunk);
    // The closing checks make sense only after a complete walk. Had it been cut short, the rebuilt
    // tree would be too small and they would report faults that are not there.
    if (problems_ < maxShownProblems) checkEnd();
    if (problems_ < maxShownProblems) checkConsistency();
    return {};
  }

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
      // The loop stops at the first gap, as each later row would be off as well: with sequence
      // numbers 0, 1, 3, position 2 finds 3 and number 2 is reported as absent.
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
    // hardware_concurrency() may return 0 when the number is unknown, and the stride below must be
    // at least 1.
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    {
      // The inner scope makes the threads join at its end, so all the texts are ready before the
      // loop below reads them.
      std::vector<std::jthread> threads;
      for (std::size_t worker = 0; worker < workers; ++worker)
        threads.emplace_back([&, worker] {
          // Each worker takes every workers-th entry: with 4 workers, worker 1 has 1, 5, 9 and so
          // on. No two write the same element, so no lock is needed.
          for (std::size_t i = worker; i < chunk.size(); i += workers)
            texts[i] = openLogNote(chunk[i].receipt, verifier_);
        });
    }
    for (std::size_t i = 0; i < chunk.size() && problems_ < maxShownProblems; ++i) {
      checkEntry(chunk[i], texts[i]);
      // Must follow each single entry, because the rebuilt tree has a checkpoint's root only while
      // it is exactly that checkpoint's size.
      checkCheckpointsAtCurrentSize();
    }
    // Empties the caller's vector, which run() goes on filling.
    chunk.clear();
  }

  // One entry may fail in several ways, so the count can go somewhat past maxShownProblems before
  // the loops notice.
  void fail(const std::string& problem) {
    ++problems_;
    say("błąd: " + problem);
  }

  void checkEntry(const StoredEntry& entry, const std::expected<std::string, std::string>& text) {
    const std::string at = "wpis " + std::to_string(tree_.size());
    // Returns without appending, as the leaf would land at the wrong position. The tree then stops
    // growing, so later entries miss their place too, until the problem limit ends the walk.
    if (entry.index != tree_.size())
      return fail(at + ": brak wpisu (następny ma numer " + std::to_string(entry.index) + ")");
    if (!text) fail(at + ": potwierdzenie: " + text.error());
    // If the signature failed, that has been reported already. The unverified text is still used
    // as the leaf, so that the tree can be rebuilt and the entries after it compared.
    const std::string leafData(text ? std::string_view(*text) : noteText(entry.receipt));
    const auto registration = parseReceiptText(leafData, verifier_.name);
    if (!registration) {
      fail(at + ": nieprawidłowa treść potwierdzenia");
    } else {
      if (registration->index != entry.index)
        fail(at + ": potwierdzenie podaje nr " + std::to_string(registration->index));
      // The checksum and the time are also stored in columns of their own, which nobody signed.
      // They must agree with the receipt's text.
      if (registration->sha256 != entry.sha256)
        fail(at + ": zapisana suma kontrolna " + entry.sha256 + " różni się od potwierdzenia");
      if (registration->received.time_since_epoch().count() != entry.received)
        fail(at + ": zapisany czas różni się od potwierdzenia");
    }
    if (const auto earlier = checksums_.addNext(entry))
      fail(at + ": suma kontrolna " + entry.sha256 + " jest już we wpisie " +
           std::to_string(*earlier));
    // Adding a leaf yields the tree nodes it completes, and each is compared with its stored row.
    // This covers the whole tree without computing any part of it twice.
    for (const StoredNode& node : tree_.append(leafHash(leafData))) checkNode(node);
  }

  void checkNode(const StoredNode& expected) {
    // Counted for checkEnd(), where a different total in the store shows rows that the entries do
    // not account for.
    ++nodes_;
    const auto stored = store_.node(expected.level, expected.index);
    if (!stored || *stored != expected.hash)
      fail("węzeł drzewa " + std::to_string(expected.level) + "/" + std::to_string(expected.index) +
           (stored ? " ma inną wartość" : ": " + stored.error()));
  }

  void checkCheckpointsAtCurrentSize() {
    // Takes all checkpoints up to the present size, not just those equal to it. With sizes 5 and
    // then 3, the one of size 3 comes up when the tree already has 5 entries. It is reported, and
    // the cursor moves on instead of waiting for a size that will not return.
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
      // Only the first mismatch is reported for a checkpoint. One that passes every test joins
      // roots_, so checkConsistency() compares only checkpoints already known to match the
      // entries.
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
    // A checkpoint still waiting after the last entry claims a larger tree than the entries make.
    if (nextCheckpoint_ < checkpoints_.size())
      fail("punkt kontrolny " + std::to_string(checkpoints_[nextCheckpoint_].size) +
           " obejmuje wpisy, których nie ma");
    // The opposite case: entries after the last checkpoint, which no signed root covers.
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
      // The roots were confirmed against the entries, while the proof is built from the stored
      // nodes, so this also tests that those nodes can serve a proof between neighbouring
      // checkpoints.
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
  ChecksumIndex checksums_;  // each checksum may be registered once only
  std::uint64_t nodes_ = 0;
  std::uint64_t problems_ = 0;
};

}  // namespace

int auditCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "vkey"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* vkey = parsed->option("vkey");
  if (!db || !vkey || !parsed->positional.empty()) return usageError("audit wymaga --db i --vkey");
  // The published key is what the log is held to, never one the database names.
  const auto verifier = loadVerifier(*vkey);
  if (!verifier) return usageError(verifier.error());
  const auto store = Store::open(*db, Store::Mode::readOnly);
  if (!store) {
    complain(store.error());
    return 1;
  }
  ReadSnapshot snapshot(**store);
  if (auto begun = snapshot.begin(); !begun) {
    complain(begun.error());
    return 1;
  }
  Audit audit(**store, *verifier);
  // Exit status 1 covers both an audit that could not read its data and one that found problems.
  // They differ in where they speak: the first on stderr, the verdict on stdout.
  if (auto ran = audit.run(); !ran) {
    complain(ran.error());
    return 1;
  }
  if (audit.problems() != 0) {
    say("Dziennik " + verifier->name + " NIE przeszedł kontroli.");
    return finishOutput(1);
  }
  say("Dziennik " + verifier->name + " jest spójny: rozmiar " + std::to_string(audit.entries()) +
      ", punktów kontrolnych " + std::to_string(audit.checkpoints()) + ".");
  return finishOutput(0);
}

// ---------------------------------------------------------------- check

namespace {

// Made by checkProof() only after all of its checks have passed, so both parts can be reported as
// proven.
struct CheckedProof {
  Registration registration;
  Checkpoint checkpoint;
};

// The log's key and the witnesses (--witness, repeatable) of whom --quorum
// (default: all given) must have cosigned the proof's checkpoint.
std::expected<CheckpointSigners, std::string> cosigningWitnesses(
    const NoteVerifier& verifier, std::span<const std::string> witnessKeys,
    const std::string* quorum) {
  CheckpointSigners settings{verifier, {}, 0};
  for (const std::string& text : witnessKeys) {
    auto witness = parseCosignatureVerifierKey(text);
    if (!witness) return std::unexpected("--witness " + text + ": " + witness.error());
    settings.witnesses.push_back(std::move(*witness));
  }
  // A witness given twice is refused, since one cosignature could otherwise count twice towards
  // the quorum.
  if (auto repeated = repeatedWitness(settings.witnesses)) return std::unexpected(*repeated);
  // Without --quorum, all the witnesses given must have cosigned. With none given the quorum is 0
  // and the log's own signature is enough.
  settings.quorum = settings.witnesses.size();
  if (!quorum) return settings;
  const auto count = parseCount(*quorum, settings.witnesses.size());
  if (!count)
    return std::unexpected("--quorum musi być liczbą od 1 do liczby świadków (--witness)");
  settings.quorum = *count;
  return settings;
}

// Follows the chain from the keys to the entry. The signers vouch for the checkpoint's text, the
// text gives the size and root, and the inclusion path ties the receipt's text to that root. The
// first broken link is returned as the error.
std::expected<CheckedProof, std::string> checkProof(std::string_view proofText,
                                                    const CheckpointSigners& signers) {
  const NoteVerifier& verifier = signers.log;
  const auto proof = parseTlogProof(proofText);
  if (!proof) return std::unexpected(proof.error());
  const auto text = openCosignedCheckpoint(proof->checkpointNote, signers);
  if (!text) return std::unexpected("punkt kontrolny: " + text.error());
  const auto checkpoint = parseCheckpoint(*text);
  if (!checkpoint) return std::unexpected("punkt kontrolny: " + checkpoint.error());
  if (checkpoint->origin != verifier.name)
    return std::unexpected("punkt kontrolny pochodzi z innego dziennika: " + checkpoint->origin);
  if (!proof->extra) return std::unexpected("brak treści potwierdzenia (wiersz extra)");
  const auto registration = parseReceiptText(*proof->extra, verifier.name);
  if (!registration) return std::unexpected("nieprawidłowa treść potwierdzenia");
  // The number inside the receipt must be the position that the path proves, or the output would
  // name an entry number that the tree does not confirm.
  if (registration->index != proof->index)
    return std::unexpected("numer w potwierdzeniu różni się od numeru w dowodzie");
  // The leaf hash is computed here from the receipt's text and not taken from the proof, so a
  // changed checksum or time in that text leads to a different root.
  if (!verifyInclusion(leafHash(*proof->extra), proof->index, checkpoint->size, proof->path,
                       checkpoint->root))
    return std::unexpected("wpis nie należy do drzewa tego punktu kontrolnego");
  return CheckedProof{*registration, *checkpoint};
}

}  // namespace

// Uses only the files and keys named on the command line and needs no database. Wrong usage,
// including a key that cannot be loaded, is settled before the proof is read.
int checkCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"vkey", "quorum"};
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* vkey = parsed->option("vkey");
  if (!vkey || parsed->positional.empty() || parsed->positional.size() > 2)
    return usageError("check wymaga pliku dowodu i --vkey");
  const auto verifier = loadVerifier(*vkey);
  if (!verifier) return usageError(verifier.error());
  auto witnesses = cosigningWitnesses(*verifier, witnessArgs.repeated, parsed->option("quorum"));
  if (!witnesses) return usageError(witnesses.error());
  const std::string& proofPath = parsed->positional[0];
  const auto proofText = readSmallFile(proofPath, proofFileLimit);
  if (!proofText) {
    complain(proofText.error());
    return 1;
  }

  const auto checked = checkProof(*proofText, *witnesses);
  if (!checked) {
    say("Dowód niepoprawny: " + checked.error());
    return finishOutput(1);
  }
  const Registration& registration = checked->registration;
  // The file is optional. Without it, the proof shows only that the printed checksum was
  // registered; with it, that the checksum belongs to this file. A file that cannot be read is an
  // error on stderr, while a differing checksum is a verdict on stdout.
  if (parsed->positional.size() == 2) {
    const std::string& filePath = parsed->positional[1];
    const auto checksum = fileChecksum(filePath);
    if (!checksum) {
      complain(checksum.error());
      return 1;
    }
    if (*checksum != registration.sha256) {
      say("Dowód niepoprawny dla " + filePath + ": plik ma sumę kontrolną " + *checksum +
          ", a zgłoszenie " + registration.sha256);
      return finishOutput(1);
    }
  }
  say("Dowód poprawny: zgłoszenie nr " + std::to_string(registration.index) + " z " +
      formatUtc(registration.received) + " UTC, SHA-256 " + registration.sha256 + ", w dzienniku " +
      checked->checkpoint.origin + " o rozmiarze " + std::to_string(checked->checkpoint.size) +
      ".");
  if (!witnesses->witnesses.empty())
    say("Punkt kontrolny kontrasygnowało co najmniej " + std::to_string(witnesses->quorum) + " z " +
        std::to_string(witnesses->witnesses.size()) + " podanych świadków.");
  return finishOutput(0);
}
