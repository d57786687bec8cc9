#include "store/log_key.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include "cli/output.h"
#include "store/key_file.h"

std::expected<NoteSigner, std::string> loadSigner(const std::string& path) {
  const auto text = readPrivateKeyFile(path, "plik jest za duży");
  if (!text) return std::unexpected(text.error());
  auto signer = parseSignerKey(trimmed(text->text));
  if (!signer) return std::unexpected(path + ": " + signer.error());
  return signer;
}

namespace {

// A verifier key's text is NAME+ID+KEY: a value without two '+' that names
// no file is a file's name all the same, and so told as one.
bool shapedLikeKeyText(std::string_view text) { return std::ranges::count(text, '+') >= 2; }

}  // namespace

std::expected<NoteVerifier, std::string> loadVerifier(const std::string& keyOrPath) {
  auto direct = parseVerifierKey(trimmed(keyOrPath));
  if (direct) return direct;
  if (::access(keyOrPath.c_str(), F_OK) != 0 && shapedLikeKeyText(keyOrPath))
    return std::unexpected("klucz weryfikujący: " + direct.error());
  const auto text = readPublicKeyFile(keyOrPath, "plik jest za duży");
  if (!text) return std::unexpected(text.error());
  auto fromFile = parseVerifierKey(trimmed(text->text));
  if (!fromFile) return std::unexpected(keyOrPath + ": " + fromFile.error());
  return fromFile;
}

void keepKeyOutOfDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
