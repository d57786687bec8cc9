#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdlib>

#include "sha256.h"

namespace {

// The algorithm handle, opened for one digest and closed with it.
class ScopedAlgorithm {
 public:
  ScopedAlgorithm() {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM,
                                                      /*pszImplementation=*/nullptr,
                                                      /*dwFlags=*/0)))
      handle_ = nullptr;
  }
  ~ScopedAlgorithm() {
    if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, /*dwFlags=*/0);
  }
  ScopedAlgorithm(const ScopedAlgorithm&) = delete;
  ScopedAlgorithm& operator=(const ScopedAlgorithm&) = delete;

  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class ScopedHash {
 public:
  explicit ScopedHash(BCRYPT_ALG_HANDLE algorithm) {
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &handle_, /*pbHashObject=*/nullptr,
                                           /*cbHashObject=*/0, /*pbSecret=*/nullptr,
                                           /*cbSecret=*/0, /*dwFlags=*/0)))
      handle_ = nullptr;
  }
  ~ScopedHash() {
    if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
  }
  ScopedHash(const ScopedHash&) = delete;
  ScopedHash& operator=(const ScopedHash&) = delete;

  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

bool hashData(BCRYPT_HASH_HANDLE hash, std::string_view bytes) {
  // BCryptHashData takes a ULONG length; feed large inputs in pieces.
  constexpr std::size_t piece = 1 << 30;
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash, data, static_cast<ULONG>(n), /*dwFlags=*/0)))
      return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  const ScopedAlgorithm algorithm;
  // Only a broken system makes a built-in digest fail; there is nothing
  // sensible to show for that, so stop rather than print a wrong sum.
  if (algorithm.get() == nullptr) std::abort();
  const ScopedHash hash(algorithm.get());
  if (hash.get() == nullptr || !hashData(hash.get(), bytes) ||
      !BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest.data(),
                                         static_cast<ULONG>(digest.size()), /*dwFlags=*/0)))
    std::abort();
  return digest;
}
