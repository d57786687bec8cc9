#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

// The roots an outgoing HTTPS call (the log to its witnesses, the mirror to
// the log) trusts: SSL_CERT_FILE and SSL_CERT_DIR when either is set, as
// OpenSSL's own programs and the client take them, and then those alone, so
// that one variable pins a private CA for every role; otherwise libcurl's
// system bundle and directory.
void trustRootsFromEnvironment(CURL* easy);

// Whether the roots SSL_CERT_FILE and SSL_CERT_DIR name can be used: a file
// that cannot be read or holds no valid PEM certificate, or a directory that
// cannot be read, is refused with the path and the reason, so that a service
// stops at its start rather than failing every call later.
std::expected<void, std::string> checkTrustedRootsFromEnvironment();
