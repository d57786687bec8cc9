#pragma once

// What every role's /metrics shows of the program itself: tq_collect_build_info
// with its version, and the process_* families Prometheus' own clients use
// (start time, CPU time, open and allowed descriptors, resident memory).
// Read at each scrape from /proc/self, which the units' ProcSubset=pid leaves.

#include <cstdint>
#include <optional>
#include <string_view>

#include "serve/metrics.h"

// The fields of /proc/self/stat that the process families need.
struct ProcessStat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // after boot
  std::uint64_t residentPages = 0;
};

// /proc/<pid>/stat's text; nothing when it is not of that form. The command
// name in parentheses may hold spaces and parentheses itself.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// Adds the build-info and process families to `registry`, after those there.
void addProcessMetrics(MetricsRegistry& registry);
