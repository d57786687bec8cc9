#pragma once

// What every command does with its output and its exit status: 0 when
// everything holds, 1 when a check fails or the work cannot be done, 2 for
// a wrong command line.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// A line on standard output.
void say(const std::string& line);
// A line on standard error, after the program's name.
void complain(const std::string& line);
// The problem and where the usage text is, on standard error; exit status 2.
int usageError(const std::string& problem);
// "<what> <path>: <errno's text>".
std::string systemError(const std::string& what, const std::string& path);
// A small file, whole; a larger one is refused rather than read.
std::expected<std::string, std::string> readSmallFile(const std::string& path, std::size_t limit);
// `text` without leading and trailing blanks and line ends.
std::string_view trimmed(std::string_view text);
// `status`, or 1 when standard output did not take everything printed.
int finishOutput(int status);
