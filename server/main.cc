// tq-collect: the organisers' side of tq-submit. It collects registrations
// (checksums of solution files) into a signed, append-only transparency log
// and checks files, the log and proofs against it afterwards.
// The run: pick the command, then hand it the rest of the command line.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check/commands.h"
#include "cli/output.h"
#include "cli/usage.h"
#include "mirror/mirror_command.h"
#include "serve/serve_command.h"
#include "witness/witness_command.h"

#ifndef TQ_VERSION
#define TQ_VERSION "dev"
#endif

namespace {

// 0 when standard output took everything printed, 1 (and why) when not.
int writtenOut() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::perror("tq-collect: nie udało się wypisać wyniku");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    std::fputs(usageText, stderr);
    return 2;
  }
  const std::string_view command = args.front();
  const std::span rest = std::span(args).subspan(1);

  if (command == "keygen")
    return isCosignerKeygen(rest) ? cosignerKeygenCommand(rest) : keygenCommand(rest);
  if (command == "witness") return witnessCommand(rest);
  if (command == "vkey") return vkeyCommand(rest);
  if (command == "init") return initCommand(rest);
  if (command == "serve")
    return isReadOnlyServe(rest) ? readOnlyServeCommand(rest) : serveCommand(rest);
  if (command == "mirror") return mirrorCommand(rest);
  if (command == "verify") return verifyCommand(rest);
  if (command == "audit") return auditCommand(rest);
  if (command == "check") return checkCommand(rest);
  if (command == "backup") return backupCommand(rest);
  if (command == "--version" || command == "version") {
    std::printf("tq-collect %s\n", TQ_VERSION);
    return writtenOut();
  }
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(usageText, stdout);
    return writtenOut();
  }
  return usageError("nieznane polecenie " + std::string(command));
}
