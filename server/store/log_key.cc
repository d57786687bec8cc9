#include "store/log_key.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "cli/output.h"
#include "store/key_file.h"

std::expected<NoteSigner, std::string> loadSigner(const std::string& path) {
  const auto text = readPrivateKeyFile(path, "plik jest za duży");
  if (!text) return std::unexpected(text.error());
  auto signer = parseSignerKey(trimmed(text->text));
  if (!signer) return std::unexpected(path + ": " + signer.error());
  return signer;
}

std::expected<NoteVerifier, std::string> loadVerifier(const std::string& keyOrPath) {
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

void keepKeyOutOfDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
