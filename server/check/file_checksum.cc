/*
 * Hashes a file in 64 KiB pieces, so memory use does not grow with its size. The file handle and
 * the digest context are held by unique_ptr, so the early error returns release them.
 */
#include "check/file_checksum.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>

#include "cli/output.h"
#include "hex.h"
#include "sha256.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<std::string, std::string> fileChecksum(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(systemError("nie można otworzyć", path));
  // Asked of the open handle and not of the path, so the file that is tested is the one that is
  // read.
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0)
    return std::unexpected(systemError("błąd odczytu", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(path + ": to nie jest zwykły plik");

  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected("SHA-256 niedostępne");
  std::array<unsigned char, 1 << 16> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    EVP_DigestUpdate(context.get(), buffer.data(), got);
  // fread gives 0 at the end and on an error alike; without this test a half-read file would get a
  // checksum.
  if (std::ferror(file.get())) return std::unexpected(systemError("błąd odczytu", path));
  Sha256Digest digest{};
  EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
  return toLowerHex(digest);
}
