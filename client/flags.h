#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

// The command line has no options: the parser only separates positional
// arguments from help requests and mistyped options.

// How the process must end instead of going on: the status and the text
// for standard error.
struct FlagsExit {
  int status = 0;
  std::string errorOutput;
};

// The positional arguments of `arguments` (the program path excluded), or the
// exit that help or a malformed or unknown option calls for.
std::expected<std::vector<std::string>, FlagsExit> parseFlags(
    const std::string& programPath, std::span<const std::string> arguments);
