#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "console.h"

namespace {

// One write(2) per message; a short write (a signal, a full pipe) continues
// with the rest, any failure drops it.
void writeAll(int fd, std::string_view message) {
  while (!message.empty()) {
    const ssize_t written = ::write(fd, message.data(), message.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    message.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

struct Console::State {};

Console::Console() {
  // A reader that has gone away must not end the run: writes just fail.
  ::signal(SIGPIPE, SIG_IGN);
}

Console::~Console() = default;

void Console::write(std::string_view message) { writeAll(STDOUT_FILENO, message); }

void Console::writeError(std::string_view message) { writeAll(STDERR_FILENO, message); }

std::size_t Console::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
