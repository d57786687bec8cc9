// The input as base64 and as hex text, and as bytes to encode. Decoding is
// strict, so a decoded text is the only encoding of its bytes: encoding them
// again gives the same text. Encoded bytes decode back.

#include <span>

#include "fuzz.h"
#include "hex.h"
#include "log/base64.h"

namespace {

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto decoded = base64Decode(text)) {
    FUZZ_CHECK(base64Encode(*decoded) == text);
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - padding);
  }
  const std::string encoded = base64Encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  FUZZ_CHECK(base64Encode(text) == encoded);
  const auto decoded = base64Decode(encoded);
  FUZZ_CHECK(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()));

  if (const auto fromHex = parseHex(text)) {
    FUZZ_CHECK(toLowerHex(*fromHex) == lowered(text));
    FUZZ_CHECK(fromHex->size() * 2 == size);
  }
  const std::string hex = toLowerHex(bytes);
  const auto fromHex = parseHex(hex);
  FUZZ_CHECK(fromHex && std::equal(fromHex->begin(), fromHex->end(), bytes.begin(), bytes.end()));
  return 0;
}
