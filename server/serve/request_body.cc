#include "serve/request_body.h"

#include <nlohmann/json.hpp>

#include "hex.h"

namespace {

// Accepts the one shape and stops the parser at the first event outside it,
// so duplicate members, nesting or other values are refused rather than
// folded into a document.
class RegistrationShape final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> checksum;

  bool start_object(std::size_t) override { return step(Expect::objectStart, Expect::key); }
  bool key(string_t& name) override { return name == "sha256" && step(Expect::key, Expect::value); }
  bool string(string_t& value) override {
    if (!step(Expect::value, Expect::objectEnd)) return false;
    checksum = value;
    return true;
  }
  bool end_object() override { return step(Expect::objectEnd, Expect::nothing); }

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool complete() const { return expected_ == Expect::nothing; }

 private:
  enum class Expect { objectStart, key, value, objectEnd, nothing };
  Expect expected_ = Expect::objectStart;

  bool step(Expect now, Expect next) {
    if (expected_ != now) return false;
    expected_ = next;
    return true;
  }
};

}  // namespace

std::optional<std::string> parseChecksum(std::string_view text) {
  const auto bytes = parseHex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return toLowerHex(*bytes);
}

std::optional<std::string> parseRegistrationBody(std::string_view body) {
  // The parser stops at a NUL byte and skips a byte order mark; neither is
  // part of a JSON text.
  if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  RegistrationShape shape;
  const bool parsed = nlohmann::json::sax_parse(body, &shape, nlohmann::json::input_format_t::json,
                                                /*strict=*/true);
  if (!parsed || !shape.complete() || !shape.checksum) return std::nullopt;
  return parseChecksum(*shape.checksum);
}
