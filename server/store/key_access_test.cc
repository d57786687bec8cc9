/*
 * Drives othersMayRead through a table of mode bits and hand-encoded access lists, without
 * touching a file. Each row gives a mode, an optional list and whether the key must be refused
 * when uid 990 is the reader.
 */
#include "store/key_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

namespace {

constexpr uid_t service = 990;
// The id in entries that name no particular user or group; only tags 0x02 and 0x08 below carry a
// real one.
constexpr std::uint32_t noId = 0xffffffff;

struct Entry {
  std::uint16_t tag, permissions;
  std::uint32_t id;
};

// The kernel's encoding, built here byte by byte.
std::vector<std::uint8_t> acl(std::initializer_list<Entry> entries) {
  // A four-byte header, then eight bytes an entry, low byte first: five entries make 4 + 5 * 8 =
  // 44 bytes.
  std::vector<std::uint8_t> bytes{2, 0, 0, 0};
  for (const Entry& e : entries) {
    bytes.insert(bytes.end(),
                 {static_cast<std::uint8_t>(e.tag), static_cast<std::uint8_t>(e.tag >> 8),
                  static_cast<std::uint8_t>(e.permissions), 0});
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(e.id >> shift));
  }
  return bytes;
}

TEST(KeyAccess, ModeBitsAndAccessLists) {
  const auto systemdCopy =
      acl({{0x01, 4, noId}, {0x02, 4, service}, {0x04, 0, noId}, {0x10, 4, noId}, {0x20, 0, noId}});
  const auto anotherUser = acl(
      {{0x01, 4, noId}, {0x02, 4, service + 1}, {0x04, 0, noId}, {0x10, 4, noId}, {0x20, 0, noId}});
  const auto groupReads = acl({{0x01, 6, noId}, {0x04, 4, noId}, {0x10, 4, noId}, {0x20, 0, noId}});
  // The owning group's entry grants 4, but the mask is 0, and 4 & 0 leaves it nothing, so the file
  // is not refused.
  const auto groupMasked =
      acl({{0x01, 6, noId}, {0x04, 4, noId}, {0x10, 0, noId}, {0x20, 0, noId}});
  const auto namedGroup =
      acl({{0x01, 6, noId}, {0x04, 0, noId}, {0x08, 4, 100}, {0x10, 4, noId}, {0x20, 0, noId}});
  const auto otherReads = acl({{0x01, 6, noId}, {0x04, 0, noId}, {0x20, 4, noId}});
  // 44 - 3 = 41 bytes leave the last entry 5 of its 8, so the list no longer divides into whole
  // entries.
  const std::vector<std::uint8_t> truncated(systemdCopy.begin(), systemdCopy.end() - 3);
  const struct {
    const char* what;
    mode_t mode;
    const std::vector<std::uint8_t>* access;
    bool refused;
  } table[] = {
      {"0600", 0600, nullptr, false},
      {"0400", 0400, nullptr, false},
      {"0640", 0640, nullptr, true},
      {"0604", 0604, nullptr, true},
      {"0620 (group may only write)", 0620, nullptr, false},
      // The group bits of an ACL'd file are the mask: 0440 here.
      {"systemd's copy: the service user by name", 0440, &systemdCopy, false},
      {"another user by name", 0440, &anotherUser, true},
      {"owning group reads", 0640, &groupReads, true},
      {"owning group masked (after chmod 600)", 0600, &groupMasked, false},
      {"a named group reads", 0640, &namedGroup, true},
      {"others read", 0604, &otherReads, true},
      {"a broken list", 0600, &truncated, true},
  };
  for (const auto& row : table) {
    std::optional<std::span<const std::uint8_t>> access;
    // The span only borrows the row's vector, which outlives the loop; a null pointer leaves
    // `access` empty, meaning a file without a list.
    if (row.access) access = std::span<const std::uint8_t>(*row.access);
    EXPECT_EQ(othersMayRead(row.mode, access, service), row.refused) << row.what;
  }
}

}  // namespace
