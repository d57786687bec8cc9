#include "store/key_access.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The kernel's ACL xattr: a 4-byte version (2), then 8-byte entries
// (tag, permissions, id), all little-endian.
constexpr std::uint32_t aclVersion = 2;
constexpr std::size_t headerSize = 4;
constexpr std::size_t entrySize = 8;
enum AclTag : std::uint16_t {
  userObject = 0x01,
  namedUser = 0x02,
  groupObject = 0x04,
  namedGroup = 0x08,
  mask = 0x10,
  other = 0x20,
};
constexpr std::uint16_t readPermission = 0x04;

std::uint32_t littleEndian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t permissions = 0;
  std::uint32_t id = 0;
};

std::optional<std::vector<AclEntry>> parseAcl(std::span<const std::uint8_t> acl) {
  if (acl.size() < headerSize || (acl.size() - headerSize) % entrySize != 0 ||
      littleEndian(acl.first(headerSize)) != aclVersion)
    return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = headerSize; at < acl.size(); at += entrySize) {
    const auto entry = acl.subspan(at, entrySize);
    entries.push_back({static_cast<std::uint16_t>(littleEndian(entry.first(2))),
                       static_cast<std::uint16_t>(littleEndian(entry.subspan(2, 2))),
                       littleEndian(entry.subspan(4, 4))});
  }
  return entries;
}

}  // namespace

bool othersMayRead(mode_t mode, std::optional<std::span<const std::uint8_t>> acl, uid_t reader) {
  if (!acl) return (mode & (S_IRGRP | S_IROTH)) != 0;
  const auto entries = parseAcl(*acl);
  if (!entries) return true;  // unreadable: assume the worst
  bool masked = false;
  for (const AclEntry& entry : *entries)
    if (entry.tag == mask) masked = (entry.permissions & readPermission) == 0;
  for (const AclEntry& entry : *entries) {
    const bool reads = (entry.permissions & readPermission) != 0;
    switch (entry.tag) {
      case other:
        if (reads) return true;
        break;
      case groupObject:
      case namedGroup:
        if (reads && !masked) return true;
        break;
      case namedUser:
        if (reads && !masked && entry.id != reader) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::expected<void, std::string> requirePrivateKeyFile(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected("błąd odczytu " + path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> acl(1024);
  const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", acl.data(), acl.size());
  std::optional<std::span<const std::uint8_t>> access;
  if (size >= 0) {
    access = std::span<const std::uint8_t>(acl.data(), static_cast<std::size_t>(size));
  } else if (errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected("nie można odczytać uprawnień " + path + ": " + std::strerror(errno));
  }
  if (othersMayRead(info.st_mode, access, ::geteuid()))
    return std::unexpected(path +
                           ": klucz prywatny mogą czytać inni (grupa lub pozostali); "
                           "użyj go dopiero po chmod 600 " +
                           path);
  return {};
}
