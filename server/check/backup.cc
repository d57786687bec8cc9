// backup: a consistent copy of a log's database, whole in one file and
// audited, for a backup, a restore or a copy taking over as the log.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "check/commands.h"
#include "check/witness_options.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "store/log_key.h"
#include "store/store.h"

namespace {

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void removeCopy(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// The audited copy under its own name, never over a file that is there: a
// link, which fails where a rename would replace. The folder is synced so
// that the name survives a power cut.
std::expected<void, std::string> publish(const std::string& made, const std::string& target) {
  if (::link(made.c_str(), target.c_str()) != 0)
    return std::unexpected(errno == EEXIST
                               ? target + ": plik już istnieje; nie zmieniono go"
                               : "nie można zapisać " + target + ": " + std::strerror(errno));
  removeCopy(made);  // its name; the -wal and -shm the audit left are empty
  const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace

int backupCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"db", "to", "vkey", "quorum"};
  const Extracted witnessArgs = extractRepeated(args, "witness", {});
  const auto parsed = parseArguments(witnessArgs.rest, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* db = parsed->option("db");
  const std::string* to = parsed->option("to");
  const std::string* vkey = parsed->option("vkey");
  if (!db || !to || !vkey || !parsed->positional.empty())
    return usageError("backup wymaga --db, --to i --vkey");
  const std::string* quorum = parsed->option("quorum");
  if (witnessArgs.repeated.empty() && quorum) return usageError("--quorum wymaga --witness");
  // Everything the audit needs is checked before anything is copied.
  const auto verifier = loadVerifier(*vkey);
  if (!verifier) return usageError(verifier.error());
  if (auto signers = cosigningWitnesses(*verifier, witnessArgs.repeated, quorum); !signers)
    return usageError(signers.error());
  if (::access(to->c_str(), F_OK) == 0) {
    complain(*to + ": plik już istnieje; nie zmieniono go");
    return 1;
  }
  auto source = Store::open(*db, Store::Mode::readOnly);
  if (!source) {
    complain(source.error());
    return 1;
  }
  const std::string made = *to + ".niepelna-" + std::to_string(::getpid());
  if (auto copied = (*source)->copyTo(made); !copied) {
    complain(copied.error());
    return 1;
  }
  source->reset();
  if (const int audited = auditDatabase(made, *vkey, witnessArgs.repeated, quorum); audited != 0) {
    removeCopy(made);
    complain("kopia " + *db + " nie przeszła kontroli; nie zapisano " + *to);
    return audited;
  }
  if (auto published = publish(made, *to); !published) {
    removeCopy(made);
    complain(published.error());
    return 1;
  }
  say("Spójną kopię " + *db + " zapisano w " + *to + ".");
  return finishOutput(0);
}
