#include <openssl/evp.h>

#include <cstdlib>

#include "sha256.h"

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Only an exhausted allocator can make a built-in digest fail; there is
  // nothing sensible to show for that, so stop rather than print a wrong sum.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    std::abort();
  return digest;
}
