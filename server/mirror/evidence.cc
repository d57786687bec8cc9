/*
 * Writes a mirror problem to a new text file beside the database and returns its path, or an error
 * message. The report is built in memory first, then written under a name made from the database
 * path and the current UTC time. Existing files are never overwritten: a taken name leads to a
 * numbered one.
 */
#include "mirror/evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/timestamp.h"

namespace {

std::string evidenceText(const std::string& sourceUrl, const MirrorProblem& problem) {
  std::string text = "tq-collect mirror: " + problem.message + "\n";
  text += "Źródło: " + sourceUrl + "\n";
  text += "Czas: " +
          formatUtc(std::chrono::time_point_cast<std::chrono::seconds>(
              std::chrono::system_clock::now())) +
          " UTC\n\n";
  // An empty checkpoint or proof shows as "(brak)", so all three headings are present in every
  // report.
  text += "=== Punkt kontrolny kopii ===\n" +
          (problem.ownCheckpoint.empty() ? "(brak)\n" : problem.ownCheckpoint) + "\n";
  text += "=== Punkt kontrolny podany przez dziennik ===\n" +
          (problem.theirCheckpoint.empty() ? "(brak)\n" : problem.theirCheckpoint) + "\n";
  text += "=== Dowód ===\n" + (problem.detail.empty() ? "(brak)\n" : problem.detail);
  return text;
}

}  // namespace

std::expected<std::string, std::string> keepEvidence(const std::string& databasePath,
                                                     const std::string& sourceUrl,
                                                     const MirrorProblem& problem) {
  const std::string text = evidenceText(sourceUrl, problem);
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string stamp = formatUtc(now);
  // Spaces and colons leave the file name: a time of 12:30:05 becomes 12-30-05.
  std::replace(stamp.begin(), stamp.end(), ' ', 'T');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  // The first try has no suffix, the next ones end in -1 to -99.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        databasePath + ".dowod-" + stamp + (attempt ? "-" + std::to_string(attempt) : "") + ".txt";
    // O_EXCL makes the check for an existing file and its creation one step, so two processes
    // cannot take the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected("nie można utworzyć " + path + ": " + std::strerror(errno));
    // Success needs the whole text written and then flushed by fsync; a short write counts as
    // failure.
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    // Saved first because close may change errno.
    const int saved = errno;
    ::close(fd);
    if (!written) return std::unexpected("nie można zapisać " + path + ": " + std::strerror(saved));
    return path;
  }
  return std::unexpected("nie można utworzyć pliku dowodów obok " + databasePath);
}
