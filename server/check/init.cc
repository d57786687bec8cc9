// init: the empty log, signed by its key, in a new database.

#include <unistd.h>

#include <string>
#include <string_view>

#include "check/commands.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "log/checkpoint.h"
#include "log/merkle.h"
#include "log/note.h"
#include "store/log_key.h"
#include "store/log_settings.h"
#include "store/store.h"

namespace {

// Saves the verifier key, then commits the size-0 checkpoint with no entries or nodes. The two are
// separate calls, so a failure of the second can leave the first behind; initCommand removes the
// database files on an error.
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
  // Called before the key is read, so that it is in force while the signer is in memory.
  keepKeyOutOfDumps();
  const auto signer = loadSigner(*keyPath);
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  // The database is created after the key has loaded, so a bad key file leaves no new database.
  auto store = Store::open(*db, Store::Mode::create);
  if (!store) {
    complain(store.error());
    return 1;
  }
  auto started = startEmptyLog(**store, *signer);
  // The store is let go before its files are unlinked below.
  store->reset();
  if (!started) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((*db + suffix).c_str());
    complain(started.error());
    return 1;
  }
  complain("założono pusty dziennik " + signer->verifier.name + " w " + *db);
  return 0;
}
