// A receipt text, checked against the log's origin or, when the input holds
// a NUL, against the origin before it. A parsed receipt must be exactly the
// text the log writes for it. The input also picks a registration anywhere
// in the four-digit years; its written receipt must read back as itself.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "hex.h"
#include "log/receipt.h"

namespace {

constexpr std::string_view logOrigin = "fuzz.tq.example";

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = asText(data, size);
  const auto nul = input.find('\0');
  const std::string_view origin = nul == std::string_view::npos ? logOrigin : input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  if (const auto registration = parseReceiptText(text, origin)) {
    FUZZ_CHECK(isLowerHex64(registration->sha256));
    FUZZ_CHECK(receiptText(*registration, origin) == text);
  }

  using namespace std::chrono;
  constexpr sys_seconds first = sys_days{year{0} / January / 1};
  constexpr sys_seconds last =
      sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};
  FuzzedDataProvider fields(data, size);
  Registration registration;
  registration.index = fields.ConsumeIntegral<std::uint64_t>();
  registration.received = sys_seconds{seconds{fields.ConsumeIntegralInRange<std::int64_t>(
      first.time_since_epoch().count(), last.time_since_epoch().count())}};
  std::array<std::uint8_t, 32> checksum{};
  fields.ConsumeData(checksum.data(), checksum.size());
  registration.sha256 = toLowerHex(checksum);
  FUZZ_CHECK(parseReceiptText(receiptText(registration, origin), origin) == registration);
  return 0;
}
