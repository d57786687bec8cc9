#include "cli/arguments.h"

#include <algorithm>
#include <charconv>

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

Extracted extractRepeated(std::span<const std::string> args, std::string_view repeatable,
                          std::span<const std::string_view> flags) {
  Extracted out;
  const std::string option = "--" + std::string(repeatable);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      out.rest.insert(out.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (std::ranges::find(flags, args[i]) != flags.end()) {
      out.flags.push_back(args[i]);
    } else if (!repeatable.empty() && args[i] == option && i + 1 < args.size()) {
      out.repeated.push_back(args[++i]);
    } else if (!repeatable.empty() && args[i].starts_with(option + "=")) {
      out.repeated.push_back(args[i].substr(option.size() + 1));
    } else {
      out.rest.push_back(args[i]);
    }
  }
  return out;
}

std::optional<std::size_t> parseCount(std::string_view text, std::size_t most) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > most)
    return std::nullopt;
  return value;
}
