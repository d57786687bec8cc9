// keygen and vkey: the log's signing key, and its verifier key to publish.

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "check/commands.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "log/note.h"
#include "store/key_file.h"
#include "store/log_key.h"

// The verifier key is printed after the key file is written, and a failed print removes that file
// again, so success means that both were delivered.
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

  // Must come before generateSigner, which puts the seed in memory.
  keepKeyOutOfDumps();
  auto signer = generateSigner(*origin);
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  std::string keyLine = formatSignerKey(*signer);
  // formatSignerKey has already put the key into keyLine, so the seed is not needed again.
  OPENSSL_cleanse(signer->seed.data(), signer->seed.size());
  auto written = writeNewKeyFile(*keyPath, keyLine);
  // Wiped before the result of the write is tested, so the key's text is cleared on the failure
  // path too.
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

// Gives the verifier key again from a stored key file. Nothing is written to disk, so when the
// output fails there is nothing to take back, unlike in keygenCommand.
int vkeyCommand(std::span<const std::string> args) {
  constexpr std::string_view known[] = {"key"};
  const auto parsed = parseArguments(args, known);
  if (!parsed) return usageError(parsed.error());
  const std::string* keyPath = parsed->option("key");
  if (!keyPath || !parsed->positional.empty()) return usageError("vkey wymaga --key");
  keepKeyOutOfDumps();
  const auto signer = loadSigner(*keyPath);
  if (!signer) {
    complain(signer.error());
    return 1;
  }
  say(formatVerifierKey(signer->verifier));
  return finishOutput(0);
}
