// A body as the mirror gets it from /receipts/ or /tile/entries/, and as a
// hash tile from /tile/<L>/. What splits must be the whole body, re-encoded
// byte for byte; what is refused must be a body whose lengths overrun it (or
// stop short of its end), or one with too many items. Both are told apart by
// a walk over the lengths written here.

#include <optional>
#include <string>

#include "fuzz.h"
#include "log/tile_format.h"

namespace {

// How many items the lengths make, or nothing when they overrun the body.
std::optional<std::size_t> countItems(std::string_view body) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < body.size(); ++count) {
    if (body.size() - at < 2) return std::nullopt;
    const std::size_t length =
        static_cast<std::size_t>(static_cast<unsigned char>(body[at])) * 256 +
        static_cast<unsigned char>(body[at + 1]);
    if (body.size() - at - 2 < length) return std::nullopt;
    at += 2 + length;
  }
  return count;
}

void checkBundle(std::string_view body, std::size_t maxItems) {
  const auto items = splitBundle(body, maxItems);
  const auto count = countItems(body);
  FUZZ_CHECK(items.has_value() == (count && *count <= maxItems));
  if (!items) return;
  FUZZ_CHECK(items->size() == *count);
  std::string again;
  for (const std::string& item : *items) appendBundleItem(again, item);
  FUZZ_CHECK(again == body);
}

void checkHashTile(std::string_view body) {
  const auto hashes = splitHashTile(body);
  constexpr std::size_t hashBytes = sizeof(MerkleHash);
  FUZZ_CHECK(hashes.has_value() ==
             (body.size() % hashBytes == 0 && body.size() <= tileWidth * hashBytes));
  if (!hashes) return;
  std::string again;
  for (const MerkleHash& hash : *hashes)
    again.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  FUZZ_CHECK(again == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = asText(data, size);
  checkBundle(body, maxBundleItems);
  checkBundle(body, 3);  // a limit the seeds reach
  checkHashTile(body);
  return 0;
}
