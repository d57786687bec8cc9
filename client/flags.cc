#include "flags.h"

#include <string_view>

namespace {

std::string usageLine(const std::string& programPath) { return "Usage of " + programPath + ":\n"; }

FlagsExit failure(const std::string& programPath, const std::string& message) {
  return {2, message + "\n" + usageLine(programPath)};
}

bool isOption(std::string_view argument) { return argument.size() >= 2 && argument[0] == '-'; }

// The name after the dashes, cut before the first '=' that is not its first character.
std::string_view optionName(std::string_view argument) {
  const std::size_t dashes = argument[1] == '-' ? 2 : 1;
  std::string_view name = argument.substr(dashes);
  const std::size_t equals = name.find('=', 1);
  return equals == std::string_view::npos ? name : name.substr(0, equals);
}

}  // namespace

std::expected<std::vector<std::string>, FlagsExit> parseFlags(
    const std::string& programPath, std::span<const std::string> arguments) {
  std::size_t next = 0;
  for (; next < arguments.size() && isOption(arguments[next]); ++next) {
    const std::string& argument = arguments[next];
    if (argument == "--") {
      ++next;
      break;
    }
    const std::string_view name = optionName(argument);
    if (name.front() == '-' || name.front() == '=')
      return std::unexpected(failure(programPath, "bad flag syntax: " + argument));
    if (name == "h" || name == "help") return std::unexpected(FlagsExit{0, usageLine(programPath)});
    return std::unexpected(
        failure(programPath, "flag provided but not defined: -" + std::string(name)));
  }
  return std::vector<std::string>(arguments.begin() + next, arguments.end());
}
