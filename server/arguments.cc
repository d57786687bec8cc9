#include "arguments.h"

#include <algorithm>

std::expected<Arguments, std::string> parseArguments(std::span<const std::string> args,
                                                     std::span<const std::string_view> known) {
  Arguments parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || !arg.starts_with("--") || arg == "-") {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (std::ranges::find(known, name) == known.end())
      return std::unexpected("nieznana opcja --" + name);
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("opcja --" + name + " wymaga wartości");
    }
    if (!parsed.options.emplace(name, std::move(value)).second)
      return std::unexpected("opcja --" + name + " podana więcej niż raz");
  }
  return parsed;
}
