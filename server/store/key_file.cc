#include "store/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/output.h"
#include "store/key_access.h"

namespace {

// What a key file that cannot be read is called in every command, whatever
// the reason: unlike a malformed one, it says nothing of the key in it.
constexpr const char* cannotRead = "nie można odczytać";

std::string directoryOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// A new name is only durable once its directory is.
bool syncDirectory(const std::string& path) {
  const int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// A directory opens like a file; it is refused here, before its mode bits
// could be taken for a key's.
std::expected<int, std::string> openKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError(cannotRead, path));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return std::unexpected(systemError(cannotRead, path));
  }
  return fd;
}

// All of the open file `fd` (at `path`, for the messages), up to keyFileLimit bytes.
std::expected<WipedText, std::string> readKeyText(int fd, const std::string& path,
                                                  std::string_view tooLarge) {
  WipedText content(std::string(keyFileLimit + 1, '\0'));
  std::size_t got = 0;
  while (got < content.text.size()) {
    const ssize_t read = ::read(fd, content.text.data() + got, content.text.size() - got);
    if (read < 0) return std::unexpected(systemError(cannotRead, path));
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  if (got > keyFileLimit) return std::unexpected(path + ": " + std::string(tooLarge));
  content.text.resize(got);
  return content;
}

}  // namespace

WipedText::~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }

std::expected<void, std::string> writeNewKeyFile(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(path + ": plik już istnieje; nie zmieniono go");
    return std::unexpected(systemError("nie można utworzyć", path));
  }
  const std::string content = line + "\n";
  const bool written =
      ::fchmod(fd, 0600) == 0 &&
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fsync(fd) == 0;
  const std::string failure = written ? "" : systemError("nie można zapisać", path);
  if (::close(fd) != 0 || !written || !syncDirectory(path)) {
    const std::string reason = failure.empty() ? systemError("nie można zapisać", path) : failure;
    removeKeyFile(path);  // never leave half a key behind
    return std::unexpected(reason);
  }
  return {};
}

void removeKeyFile(const std::string& path) {
  ::unlink(path.c_str());
  syncDirectory(path);
}

std::expected<WipedText, std::string> readPrivateKeyFile(const std::string& path,
                                                         std::string_view tooLarge) {
  const auto opened = openKeyFile(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  const auto checked = requirePrivateKeyFile(fd, path);
  auto text = checked ? readKeyText(fd, path, tooLarge) : std::unexpected(checked.error());
  ::close(fd);
  return text;
}

std::expected<WipedText, std::string> readPublicKeyFile(const std::string& path,
                                                        std::string_view tooLarge) {
  const auto opened = openKeyFile(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  auto text = readKeyText(fd, path, tooLarge);
  ::close(fd);
  return text;
}
