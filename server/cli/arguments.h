#pragma once

// A command's arguments: "--name value" or "--name=value" options from a
// known list, and positional arguments ("--" ends the options).

#include <expected>
#include <map>
#include <optional>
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

// The values of a repeatable option and the flags, taken out before the
// ordinary parse (which allows each option once, each with a value).
struct Extracted {
  std::vector<std::string> repeated;
  std::vector<std::string> flags;
  std::vector<std::string> rest;
};

Extracted extractRepeated(std::span<const std::string> args, std::string_view repeatable,
                          std::span<const std::string_view> flags);

// A count from 1 to `most` (such as a quorum of witnesses); nothing otherwise.
std::optional<std::size_t> parseCount(std::string_view text, std::size_t most);
