#include "store/log_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli/output.h"
#include "store/key_access.h"

std::expected<NoteSigner, std::string> loadSigner(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("nie można otworzyć", path));
  std::string text(keyFileLimit + 1, '\0');
  auto checked = requirePrivateKeyFile(fd, path);
  const ssize_t got = checked ? ::read(fd, text.data(), text.size()) : 0;
  const int readError = errno;
  ::close(fd);
  if (!checked) return std::unexpected(checked.error());
  if (got < 0) return std::unexpected("błąd odczytu " + path + ": " + std::strerror(readError));
  auto signer = static_cast<std::size_t>(got) <= keyFileLimit
                    ? parseSignerKey(trimmed(std::string_view(text).substr(0, got)))
                    : std::unexpected(std::string("plik jest za duży"));
  OPENSSL_cleanse(text.data(), text.size());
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
