#pragma once

// Instants as the server shows and takes them: whole seconds, UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using std::chrono::sys_seconds;

// An RFC 3339 time in UTC ("2026-11-21T00:00:00Z", also "+00:00" and a
// fraction of a second, which rounds up: the instant is a bound, and a
// whole second is past it only once all of it is).
std::optional<sys_seconds> parseRfc3339Utc(std::string_view text);

// "YYYY-MM-DD HH:MM:SS", UTC.
std::string formatUtc(sys_seconds instant);

// The current time, cut to the whole second.
sys_seconds nowInSeconds();
