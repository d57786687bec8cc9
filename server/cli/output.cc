#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/usage.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }
void complain(const std::string& line) {
  std::fputs(("tq-collect: " + line + "\n").c_str(), stderr);
}

int usageError(const std::string& problem) {
  complain(problem);
  std::fputs(helpPointer, stderr);
  return 2;
}

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::expected<std::string, std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(systemError("nie można otworzyć", path));
  std::string content(limit + 1, '\0');
  const std::size_t got = std::fread(content.data(), 1, content.size(), file.get());
  if (std::ferror(file.get())) return std::unexpected(systemError("błąd odczytu", path));
  if (got > limit)
    return std::unexpected(path + ": plik jest za duży (więcej niż " + std::to_string(limit) +
                           " bajtów)");
  content.resize(got);
  return content;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A result that did not reach its reader (a full disk, a closed pipe) is a
// failure, not a success nobody saw.
int finishOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    complain(std::string("nie udało się wypisać wyniku: ") + std::strerror(errno));
    return 1;
  }
  return status;
}
