/*
 * Turns a starting size into a page path and back, and packs notes into a page as length-prefixed
 * bundle items. Splitting passes cosignedPageNotes on as the item limit.
 */
#include "log/cosigned_page.h"

#include "log/checkpoint.h"
#include "log/tile_format.h"

namespace {

// The closing slash belongs to the prefix, so "/cosignedx/7" does not match.
constexpr std::string_view cosignedPrefix = "/cosigned/";

}  // namespace

std::string cosignedPagePath(std::uint64_t from) {
  return std::string(cosignedPrefix) + std::to_string(from);
}

std::optional<std::uint64_t> parseCosignedPagePath(std::string_view path) {
  if (!path.starts_with(cosignedPrefix)) return std::nullopt;
  return parseDecimal(path.substr(cosignedPrefix.size()));
}

std::string formatCosignedPage(std::span<const std::string> notes) {
  std::string page;
  for (const std::string& note : notes) appendBundleItem(page, note);
  return page;
}

std::expected<std::vector<std::string>, std::string> splitCosignedPage(std::string_view page) {
  return splitBundle(page, cosignedPageNotes);
}
