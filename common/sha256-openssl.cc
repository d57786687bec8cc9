// OpenSSL's SHA-256 block functions, not its EVP interface: EVP fetches the
// digest through the provider machinery, which costs the client's start more
// than hashing a whole solution file. The block functions are deprecated in
// favour of EVP but kept throughout OpenSSL 3, and they need no configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "sha256.h"

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &context);
  return digest;
}
