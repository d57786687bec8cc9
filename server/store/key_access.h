#pragma once

// Who else may read a private key file. A key readable by the file's group
// or by everyone is refused rather than used: anyone who can read it can
// sign as the log.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

// Whether the file's group or others may read it, from its mode bits and, if
// it has one, its POSIX access ACL (the raw "system.posix_acl_access" value).
// With an ACL the mode's group bits are only the mask; a named-user entry for
// `reader` (systemd's credential copies grant the service user that way) is
// not somebody else.
bool othersMayRead(mode_t mode, std::optional<std::span<const std::uint8_t>> acl, uid_t reader);

// Refuses the open key file `fd` (at `path`, for the message) when othersMayRead.
std::expected<void, std::string> requirePrivateKeyFile(int fd, const std::string& path);
