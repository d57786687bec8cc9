// The command line: NUL-separated fields, the program path first, as argv
// holds them. The parser must agree with a plain model of Go's flag package
// rules and word its errors with the program path.

#include <string>
#include <vector>

#include "flags.h"
#include "fuzz.h"

namespace {

std::vector<std::string> splitAtNul(std::string_view text) {
  std::vector<std::string> fields;
  while (true) {
    const auto nul = text.find('\0');
    fields.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return fields;
    text.remove_prefix(nul + 1);
  }
}

enum class Outcome { positional, help, badSyntax, undefined };

struct Expected {
  Outcome outcome;
  std::size_t firstPositional = 0;
  std::string name;  // of the undefined option
};

// Only the first argument decides: any option other than "--" ends the parse.
Expected model(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {Outcome::positional, 0, {}};
  const std::string& first = arguments[0];
  if (first.size() < 2 || first[0] != '-') return {Outcome::positional, 0, {}};
  if (first == "--") return {Outcome::positional, 1, {}};
  std::string name = first.substr(first[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::badSyntax, 0, {}};
  name = name.substr(0, name.find('='));
  if (name == "h" || name == "help") return {Outcome::help, 0, {}};
  return {Outcome::undefined, 0, name};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields = splitAtNul(asText(data, size));
  const std::string programPath = fields.front();
  const std::vector<std::string> arguments(fields.begin() + 1, fields.end());

  const auto parsed = parseFlags(programPath, arguments);
  const Expected expected = model(arguments);
  const std::string usage = "Usage of " + programPath + ":\n";
  switch (expected.outcome) {
    case Outcome::positional:
      FUZZ_CHECK(parsed.has_value());
      FUZZ_CHECK(*parsed == std::vector<std::string>(arguments.begin() + expected.firstPositional,
                                                     arguments.end()));
      break;
    case Outcome::help:
      FUZZ_CHECK(!parsed.has_value());
      FUZZ_CHECK(parsed.error().status == 0);
      FUZZ_CHECK(parsed.error().errorOutput == usage);
      break;
    case Outcome::badSyntax:
      FUZZ_CHECK(!parsed.has_value());
      FUZZ_CHECK(parsed.error().status == 2);
      FUZZ_CHECK(parsed.error().errorOutput == "bad flag syntax: " + arguments[0] + "\n" + usage);
      break;
    case Outcome::undefined:
      FUZZ_CHECK(!parsed.has_value());
      FUZZ_CHECK(parsed.error().status == 2);
      FUZZ_CHECK(parsed.error().errorOutput ==
                 "flag provided but not defined: -" + expected.name + "\n" + usage);
      break;
  }
  return 0;
}
