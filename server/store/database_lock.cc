#include "store/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

std::expected<DatabaseLock, std::string> DatabaseLock::take(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return DatabaseLock(-1);
    return std::unexpected("nie można otworzyć bazy " + path + ": " + std::strerror(errno));
  }
  int locked = 0;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) return DatabaseLock(fd);
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK)
    return std::unexpected("baza " + path +
                           " jest zablokowana (flock): zapisuje do niej inny proces tq-collect "
                           "(serve albo mirror). Jedna baza może mieć tylko jeden proces, który "
                           "do niej pisze; do odczytu służą audit, verify i serve --read-only");
  return std::unexpected("nie można zablokować bazy " + path + ": " + std::strerror(error));
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
