// A registration body as POSTed. Accepted exactly when a generic JSON parse
// sees one object holding one member, "sha256", with 64 hex digits; the
// checksum comes back in lowercase and survives being sent again.

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "serve/request_body.h"

namespace {

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Counts every value and member name at any depth, which a document built
// from the text would fold when names repeat.
struct CountingSax : nlohmann::json_sax<nlohmann::json> {
  std::size_t keys = 0;
  std::size_t values = 0;
  std::size_t objects = 0;
  static bool count(std::size_t& counter) {
    ++counter;
    return true;
  }
  bool null() override { return count(values); }
  bool boolean(bool) override { return count(values); }
  bool number_integer(number_integer_t) override { return count(values); }
  bool number_unsigned(number_unsigned_t) override { return count(values); }
  bool number_float(number_float_t, const string_t&) override { return count(values); }
  bool string(string_t&) override { return count(values); }
  bool binary(binary_t&) override { return count(values); }
  bool start_object(std::size_t) override { return count(objects); }
  bool key(string_t&) override { return count(keys); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return count(values); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = asText(data, size);
  const auto checksum = parseRegistrationBody(body);

  const bool plainText =
      body.find('\0') == std::string_view::npos && !body.starts_with("\xEF\xBB\xBF");
  const auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr,
                                              /*allow_exceptions=*/false);
  CountingSax counts;
  const bool parsed = plainText && nlohmann::json::sax_parse(body, &counts);
  const bool oneChecksumMember = parsed && counts.objects == 1 && counts.keys == 1 &&
                                 counts.values == 1 && document.is_object() &&
                                 document.size() == 1 && document.contains("sha256") &&
                                 document["sha256"].is_string() &&
                                 isLowerHex64(lowered(document["sha256"].get<std::string>()));
  FUZZ_CHECK(checksum.has_value() == oneChecksumMember);
  if (!checksum) return 0;

  FUZZ_CHECK(isLowerHex64(*checksum));
  FUZZ_CHECK(*checksum == lowered(document["sha256"].get<std::string>()));
  // What a client would send next time, compact or as the library writes it.
  FUZZ_CHECK(parseRegistrationBody(R"({"sha256":")" + *checksum + R"("})") == checksum);
  FUZZ_CHECK(parseRegistrationBody(document.dump(2)) == checksum);
  return 0;
}
