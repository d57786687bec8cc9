/*
 * Points a libcurl handle at the CA roots that SSL_CERT_FILE and SSL_CERT_DIR name, and checks
 * separately whether those can be used. Both entry points read the environment through one helper,
 * so a variable set to an empty text counts as unset in each. The check keeps nothing it opens or
 * loads and returns the first failure.
 */
#include "http/outgoing_trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char* environmentPath(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DirectoryClose {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Reads errno, so it has to come right after the call that failed.
std::string cannotRead(const std::string& what, const char* path) {
  return "nie można odczytać " + what + " " + path + ": " + std::strerror(errno);
}

// Loaded as libcurl loads it (OpenSSL's X509_STORE_load_file): one bad block
// fails the whole file there too.
std::expected<void, std::string> checkRootsFile(const char* path) {
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path, "rb"));
  char probe = 0;
  // Opening a directory for reading can succeed and only the read fail, hence the probe. An empty
  // file gives no read error and goes on to be refused for lacking a certificate.
  if (!file || (std::fread(&probe, 1, 1, file.get()) == 0 && std::ferror(file.get())))
    return std::unexpected(cannotRead("pliku SSL_CERT_FILE", path));
  const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // ERR_get_error() returns the oldest entry of the thread's queue, so one left by an earlier call
  // would be reported as this file's reason.
  ERR_clear_error();
  if (store && X509_STORE_load_file(store.get(), path) == 1) return {};
  const unsigned long error = ERR_get_error();
  const char* reason = error ? ERR_reason_error_string(error) : nullptr;
  // A failed load can queue several errors; the rest must not surface in a later OpenSSL call.
  ERR_clear_error();
  return std::unexpected(std::string("plik SSL_CERT_FILE ") + path +
                         " nie zawiera prawidłowego certyfikatu PEM" +
                         (reason ? std::string(" (") + reason + ")" : std::string()));
}

std::expected<void, std::string> checkRootsDirectory(const char* path) {
  const std::unique_ptr<DIR, DirectoryClose> directory(::opendir(path));
  if (!directory) return std::unexpected(cannotRead("katalogu SSL_CERT_DIR", path));
  return {};
}

}  // namespace

void trustRootsFromEnvironment(CURL* easy) {
  const char* file = environmentPath("SSL_CERT_FILE");
  const char* folder = environmentPath("SSL_CERT_DIR");
  if (!file && !folder) return;
  // Null clears libcurl's built-in bundle or directory, which would still
  // trust the system's roots beside the ones named.
  curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
}

std::expected<void, std::string> checkTrustedRootsFromEnvironment() {
  if (const char* file = environmentPath("SSL_CERT_FILE"))
    if (auto checked = checkRootsFile(file); !checked) return checked;
  if (const char* folder = environmentPath("SSL_CERT_DIR"))
    if (auto checked = checkRootsDirectory(folder); !checked) return checked;
  return {};
}
