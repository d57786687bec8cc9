#pragma once

// A command's arguments: "--name value" or "--name=value" options from a
// known list, and positional arguments ("--" ends the options).

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Arguments {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;

  const std::string* option(std::string_view name) const {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
  }
};

std::expected<Arguments, std::string> parseArguments(std::span<const std::string> args,
                                                     std::span<const std::string_view> known);
