#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// Seconds since the Unix epoch of midnight UTC on the date written as
// "DD.MM.YYYY", or nothing if the text is not such a date.
std::optional<std::int64_t> parseDayMonthYear(std::string_view text);

// True while the run may go on without asking whether this is the right
// contest: `now`, in whole seconds, is not past the cut-off. A cut-off that
// does not parse never asks.
bool checkDate(std::string_view cutoff, std::chrono::system_clock::time_point now);
