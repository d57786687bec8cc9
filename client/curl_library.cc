/*
 * Loads libcurl at run time, looks up each listed function by name and initialises the library;
 * destruction undoes this in reverse.
 */
#include "curl_library.h"

#include <dlfcn.h>

namespace {

// The soname libcurl has kept since 7.16.
constexpr const char* libraryName = "libcurl.so.4";

std::string missingFunction(const char* name) {
  return std::string(libraryName) + " lacks " + name;
}

}  // namespace

std::expected<std::unique_ptr<CurlLibrary>, std::string> CurlLibrary::load() {
  void* handle = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(std::string(::dlerror()));
  // From here the object owns the handle, so the early returns below unload the library through
  // the destructor.
  std::unique_ptr<CurlLibrary> library(new CurlLibrary(handle));
#define TQ_CURL_RESOLVE(name)                                                  \
  library->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (library->name == nullptr) return std::unexpected(missingFunction(#name));
  TQ_CURL_FUNCTIONS(TQ_CURL_RESOLVE)
#undef TQ_CURL_RESOLVE
  if (const CURLcode result = library->curl_global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK)
    return std::unexpected(std::string(library->curl_easy_strerror(result)));
  // Set only after curl_global_init succeeded, so the destructor skips the cleanup when a function
  // is missing and its pointer may be null.
  library->initialised_ = true;
  return library;
}

CurlLibrary::~CurlLibrary() {
  // Cleanup runs code inside the library, so it must come before dlclose.
  if (initialised_) curl_global_cleanup();
  ::dlclose(handle_);
}
