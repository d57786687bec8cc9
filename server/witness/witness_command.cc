/*
 * Makes the witness's signing key and runs the witness. Key making writes the private key file,
 * prints the verifier key and removes the file again if the printing fails. Running checks the
 * command line, then loads the private key and opens the store, then serves until stopped, so a
 * wrong command line is refused before the private key is read. The optional metrics listener
 * starts before the service and is taken down after it; the service's replies feed the metrics
 * object that the listener renders.
 */
#include "witness/witness_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cli/arguments.h"
#include "cli/output.h"
#include "cli/readiness.h"
#include "log/cosignature.h"
#include "store/key_file.h"
#include "store/log_key.h"
#include "witness/witness_metrics.h"
#include "witness/witness_service.h"
#include "witness/witness_store.h"

namespace {

constexpr std::string_view cosignerFlag = "--cosigner";
// What the witness says of a key file over keyFileLimit bytes.
constexpr std::string_view keyTooLarge = "plik jest za duży na klucz";

// A log's verifier key given as its text or as the path of a file holding it.
std::expected<NoteVerifier, std::string> loadLogVerifier(const std::string& keyOrPath) {
  auto verifier = loadVerifier(keyOrPath);
  if (!verifier) return std::unexpected("--log: " + verifier.error());
  return verifier;
}

// The cosigner's key, like the log's, must be readable by its owner alone:
// anyone who can read it can cosign as the witness.
std::expected<Cosigner, std::string> loadCosigner(const std::string& path) {
  const auto text = readPrivateKeyFile(path, keyTooLarge);
  if (!text) return std::unexpected(text.error());
  auto cosigner = parseCosignerKey(text->text);
  if (!cosigner) {
    // Tried only for a better message: text that parses as a log's key gets the hint to make a
    // cosigner key, other text gets the parser's own error. Loading fails either way.
    if (parseSignerKey(text->text))
      return std::unexpected(path +
                             ": to klucz dziennika, a świadek potrzebuje klucza z "
                             "keygen --cosigner");
    return std::unexpected(path + ": " + cosigner.error());
  }
  return cosigner;
}

// Every "--log VALUE" / "--log=VALUE" taken out of `args` (the option may
// repeat, which the shared parser refuses), the other arguments kept in order.
struct SplitLogs {
  std::vector<std::string> logs;
  std::vector<std::string> rest;
};

// Splits {"--log", "A", "--db", "x", "--log=B"} into logs {"A", "B"} and rest {"--db", "x"}. Fails
// only when a --log comes last, with no value after it.
std::expected<SplitLogs, std::string> takeLogOptions(std::span<const std::string> args) {
  SplitLogs split;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      // The "--" itself goes along, so that the shared parser still sees it; a --log behind it is
      // not taken out here.
      split.rest.insert(split.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                        args.end());
      break;
    }
    if (args[i].starts_with("--log=")) {
      split.logs.push_back(args[i].substr(6));
    } else if (args[i] == "--log") {
      if (i + 1 == args.size()) return std::unexpected("opcja --log wymaga wartości");
      // Steps over the value too, so that it is not read again as an argument of its own; the
      // check above keeps the index within args.
      split.logs.push_back(args[++i]);
    } else {
      split.rest.push_back(args[i]);
    }
  }
  return split;
}

std::expected<TrustedLogs, std::string> trustedLogs(const std::vector<std::string>& keys) {
  TrustedLogs logs;
  for (const std::string& key : keys) {
    auto verifier = loadLogVerifier(key);
    if (!verifier) return std::unexpected(verifier.error());
    // Keys of the same name gather under that name in the order given, so one log may have
    // several.
    logs[verifier->name].push_back(std::move(*verifier));
  }
  return logs;
}

}  // namespace

// Only the arguments before a "--" are searched, so a --cosigner behind it does not choose this
// keygen.
bool isCosignerKeygen(std::span<const std::string> args) {
  const auto end = std::ranges::find(args, std::string("--"));
  return std::find(args.begin(), end, cosignerFlag) != end;
}

int cosignerKeygenCommand(std::span<const std::string> args) {
  std::vector<std::string> rest;
  std::ranges::copy_if(args, std::back_inserter(rest),
                       [](const std::string& arg) { return arg != cosignerFlag; });
  constexpr std::string_view known[] = {"origin", "key"};
  const auto parsed = parseArguments(rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* name = parsed->option("origin");
  const std::string* keyPath = parsed->option("key");
  if (!name || !keyPath || !parsed->positional.empty())
    return usageError("keygen --cosigner wymaga --origin i --key");
  if (!isValidKeyName(*name))
    return usageError("nieprawidłowa nazwa świadka (bez spacji i znaku '+'): " + *name);

  // Comes before the key is made, so that the key is never in memory without it.
  keepKeyOutOfDumps();
  const auto cosigner = generateCosigner(*name);
  if (!cosigner) {
    complain(cosigner.error());
    return 1;
  }
  // The temporary WipedText lives until the whole initialiser is done, so the text stays valid for
  // as long as writeNewKeyFile needs it.
  if (auto written = writeNewKeyFile(*keyPath, WipedText{formatCosignerKey(*cosigner)}.text);
      !written) {
    complain(written.error());
    return 1;
  }
  // A key whose verifier key nobody saw is of no use: take it back.
  const std::string shown = formatCosignatureVerifierKey(cosigner->verifier) + "\n";
  // stdout may be buffered, so fputs can succeed although nothing was written yet; the flush
  // brings out a full disk or closed pipe while the key file can still be removed.
  if (std::fputs(shown.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    removeKeyFile(*keyPath);
    complain("nie można wypisać klucza weryfikującego: " + std::string(std::strerror(errno)) +
             "; usunięto " + *keyPath);
    return 1;
  }
  return 0;
}

int witnessCommand(std::span<const std::string> args) {
  const auto split = takeLogOptions(args);
  if (!split) return usageError(split.error());
  constexpr std::string_view known[] = {"db", "key", "listen", "metrics"};
  const auto parsed = parseArguments(split->rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* keyPath = parsed->option("key");
  const std::string* listen = parsed->option("listen");
  // Tests the --log values alone: bare keys are added further down, but without at least one --log
  // they are refused here.
  if (!db || !keyPath || !listen || split->logs.empty())
    return usageError("witness wymaga --db, --key, --listen i co najmniej jednego --log");
  // "--log A B C": keys after the first --log may follow it without repeating it.
  std::vector<std::string> logKeys = split->logs;
  logKeys.insert(logKeys.end(), parsed->positional.begin(), parsed->positional.end());
  const auto address = parseListenAddress(*listen);
  if (!address) return usageError("nieprawidłowy adres --listen (HOST:PORT): " + *listen);
  // A log key that cannot be loaded counts as a wrong command line, unlike a failure with the
  // witness's own key below, which returns 1.
  const auto logs = trustedLogs(logKeys);
  if (!logs) return usageError(logs.error());
  const auto scrapeAddress = metricsAddress(parsed->option("metrics"));
  if (!scrapeAddress) return usageError(scrapeAddress.error());

  keepKeyOutOfDumps();
  const auto cosigner = loadCosigner(*keyPath);
  if (!cosigner) {
    complain(cosigner.error());
    return 1;
  }
  auto store = WitnessStore::open(*db);
  if (!store) {
    complain(store.error());
    return 1;
  }
  // Declared before scrapes so that it is destroyed after it: the listener's handler holds a
  // reference to metrics.
  WitnessMetrics metrics;
  std::unique_ptr<MetricsListener> scrapes;
  // Two layers: the outer one, checked above, fails on a bad address; the inner one is empty when
  // there is no address to listen on.
  if (*scrapeAddress) {
    auto listening = listenForWitnessScrapes(**scrapeAddress, metrics, *db, *logs);
    if (!listening) {
      complain(listening.error());
      return 1;
    }
    scrapes = std::move(*listening);
  }
  const auto served = runWitnessService(
      *address, **store, *logs, *cosigner,
      [&](const ListenAddress& bound) {
        const std::string listening = "świadek " + cosigner->verifier.name + " (" +
                                      formatCosignatureVerifierKey(cosigner->verifier) +
                                      ") przyjmuje punkty kontrolne " +
                                      std::to_string(logs->size()) + " dzienników na " +
                                      bound.host + ":" + std::to_string(bound.port);
        complain(listening);
        notifyReady(listening);
      },
      [&](const WitnessReply& reply) {
        // Called from the service's worker threads, several at a time. That is fine for scrapes,
        // which does not change while the service runs. A reply goes to one counter or the other,
        // not to both.
        if (!scrapes) return;
        if (reply.sizeTold)
          metrics.toldSize();
        else
          metrics.answered(reply.status);
      });
  // The workers have been joined by the time runWitnessService returns, so the callback above no
  // longer reads scrapes.
  scrapes.reset();
  if (!served) {
    complain(served.error());
    return 1;
  }
  complain("zatrzymano");
  return 0;
}
