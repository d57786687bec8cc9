// An RFC 3339 time. What parses must name the fields it was written with
// (a partial second rounded up) and survive the round trip the server makes
// when it stores a time: formatUtc, then 'T' and 'Z', then parsing again.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "log/timestamp.h"

namespace {

// The form the server stores: "YYYY-MM-DDTHH:MM:SSZ".
std::string stored(sys_seconds instant) {
  std::string text = formatUtc(instant);
  if (text.size() > 10) text[10] = 'T';
  return text + "Z";
}

bool hasNonzeroFraction(std::string_view text) {
  if (text.size() <= 19 || text[19] != '.') return false;
  const std::string_view digits = text.substr(20, text.find_first_not_of("0123456789", 20) - 20);
  return digits.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  if (const auto instant = parseRfc3339Utc(text)) {
    const std::string formatted = formatUtc(*instant);
    FUZZ_CHECK(formatted.size() == 19);
    FUZZ_CHECK(parseRfc3339Utc(stored(*instant)) == instant);
    const std::string written =
        formatUtc(hasNonzeroFraction(text) ? *instant - std::chrono::seconds{1} : *instant);
    FUZZ_CHECK(written.substr(0, 10) == text.substr(0, 10));
    FUZZ_CHECK(written.substr(11, 8) == text.substr(11, 8));
  }

  using namespace std::chrono;
  constexpr sys_seconds first = sys_days{year{0} / January / 1};
  constexpr sys_seconds last =
      sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};
  FuzzedDataProvider fields(data, size);
  const sys_seconds any{seconds{fields.ConsumeIntegralInRange<std::int64_t>(
      first.time_since_epoch().count(), last.time_since_epoch().count())}};
  FUZZ_CHECK(parseRfc3339Utc(stored(any)) == any);
  return 0;
}
