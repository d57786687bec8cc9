/*
 * Gets file sizes and leading bytes through POSIX calls. Each failure goes through describe with
 * the errno of the call that failed, and FileDescriptor closes the file on every way out of
 * readFilePrefix.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "file.h"

namespace {

std::string describe(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::int64_t, std::string> fileSize(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(describe("stat", path, errno));
  return static_cast<std::int64_t>(status.st_size);
}

std::expected<std::string, std::string> readFilePrefix(const std::string& path, std::size_t count) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(describe("open", path, errno));

  std::string contents(count, '\0');
  std::size_t filled = 0;
  // One read may give less than asked, so the loop goes on until count bytes are in or the file
  // ends; a signal that arrives before any data (EINTR) just repeats the call.
  while (filled < contents.size()) {
    const ssize_t got = ::read(file.get(), contents.data() + filled, contents.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(describe("read", path, errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Cuts off the zero bytes that no read has filled: count 100 on a 30-byte file returns 30 bytes.
  contents.resize(filled);
  return contents;
}
