/*
 * Publishes what the process can learn about itself from /proc/self and system calls: CPU time,
 * memory, descriptors and start time. addProcessMetrics hands the reading functions to the
 * registry, and those that need /proc/self/stat share ownStat and parseProcessStat. A reading that
 * fails becomes NaN, so one missing source does not take the other metrics with it.
 */
#include "serve/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef TQ_VERSION
// Used when the build defines no version; it ends up as the label of tq_collect_build_info.
#define TQ_VERSION "dev"
#endif

namespace {

// Reads to the end of the stream, as files in /proc report no usable size. If the file cannot be
// opened the text is empty, and parsing gives nullopt.
std::optional<ProcessStat> ownStat() {
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parseProcessStat(text);
}

double ticksToSeconds(std::uint64_t ticks) {
  const long perSecond = sysconf(_SC_CLK_TCK);
  return perSecond > 0 ? static_cast<double>(ticks) / static_cast<double>(perSecond) : NAN;
}

double clockSeconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return NAN;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The start in Unix time: now, less the time since the start on the clock
// that counts from boot (/proc/stat's boot time is hidden under ProcSubset=pid).
double startTime() {
  // For example, a start 4900 s after boot, read at 5000 s, means 100 s of running, which is taken
  // off the current time. CLOCK_BOOTTIME is needed because it includes time spent suspended.
  const auto stat = ownStat();
  if (!stat) return NAN;
  return clockSeconds(CLOCK_REALTIME) -
         (clockSeconds(CLOCK_BOOTTIME) - ticksToSeconds(stat->startTicks));
}

double cpuSeconds() {
  const auto stat = ownStat();
  return stat ? ticksToSeconds(stat->userTicks + stat->systemTicks) : NAN;
}

double residentBytes() {
  const auto stat = ownStat();
  const long pageSize = sysconf(_SC_PAGESIZE);
  return stat && pageSize > 0 ? static_cast<double>(stat->residentPages * pageSize) : NAN;
}

double openDescriptors() {
  DIR* const directory = opendir("/proc/self/fd");
  // Opening the directory takes a descriptor itself, so this also fails once the process has none
  // left.
  if (!directory) return NAN;
  double count = 0;
  // Skips the entries "." and "..", leaving one entry per descriptor.
  while (const dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  return count - 1;  // less the one reading the directory
}

double descriptorLimit() {
  rlimit limit{};
  // An absent limit has no number to show, so it is reported as NaN like a failure.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NAN;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  // The process name may itself hold spaces and parentheses, so only the last ')' surely ends it.
  const auto nameEnd = text.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  // Fields from the third (state) on, numbered as proc(5) numbers them.
  std::vector<std::string_view> fields;
  std::size_t at = nameEnd + 1;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of(" \n", start), text.size());
    fields.push_back(text.substr(start, end - start));
    at = end;
  }
  // Field 3 is at index 0, so field 14 is fields[11]. The whole token must be a number that fits:
  // "12x" and "-1" are refused.
  const auto field = [&](std::size_t number, std::uint64_t& out) {
    if (number < 3 || number - 3 >= fields.size()) return false;
    const std::string_view value = fields[number - 3];
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
    return error == std::errc{} && end == value.data() + value.size();
  };
  ProcessStat stat;
  // All four are required, so a line cut short gives nullopt rather than a partly filled result.
  if (!field(14, stat.userTicks) || !field(15, stat.systemTicks) || !field(22, stat.startTicks) ||
      !field(24, stat.residentPages))
    return std::nullopt;
  return stat;
}

void addProcessMetrics(MetricsRegistry& registry) {
  registry.labelledGauge("tq_collect_build_info", "Always 1; the version of tq-collect.", "version")
      .at(TQ_VERSION)
      .set(1);
  // Read once: worked out anew, it would move with the two clocks' drift and
  // rounding, and changes() would count restarts that never happened.
  registry.sampled("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", "gauge",
                   [started = startTime()] { return started; });
  // From here on the functions themselves are passed, not their results, because these values
  // change while the process runs.
  registry.sampled("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   "counter", cpuSeconds);
  registry.sampled("process_open_fds", "Number of open file descriptors.", "gauge",
                   openDescriptors);
  registry.sampled("process_max_fds", "Maximum number of open file descriptors.", "gauge",
                   descriptorLimit);
  registry.sampled("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                   residentBytes);
}
