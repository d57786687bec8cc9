#include "file.h"

std::expected<std::string, std::string> readWholeFile(const std::string& path, std::size_t limit) {
  // One byte past the limit tells a source that is too long.
  auto contents = readFilePrefix(path, limit + 1);
  if (contents && contents->size() > limit) {
    return std::unexpected("read " + path + ": more than the limit of " + std::to_string(limit) +
                           " bytes");
  }
  return contents;
}
