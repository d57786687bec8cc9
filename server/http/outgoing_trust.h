#pragma once

#include <curl/curl.h>

// The roots an outgoing HTTPS call (the log to its witnesses, the mirror to
// the log and its witnesses) trusts: SSL_CERT_FILE and SSL_CERT_DIR when set,
// as OpenSSL's own programs and the client take them, so that one variable
// trusts a private CA for every role; otherwise libcurl's system bundle.
void trustRootsFromEnvironment(CURL* easy);
