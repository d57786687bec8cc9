#include "store/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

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

}  // namespace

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
