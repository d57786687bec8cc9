#pragma once

// Type checks of curl.h are macros named like the functions; calls here go
// through the table below instead.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

// libcurl, loaded when the program first sends rather than at start-up:
// with the dozens of libraries it pulls in, linking it would slow every run
// by some 15 ms, though most runs send nothing.
class CurlLibrary {
 public:
  // Loads libcurl and initialises it; the error says why it could not.
  static std::expected<std::unique_ptr<CurlLibrary>, std::string> load();
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  // clang-format off
#define TQ_CURL_FUNCTIONS(X)                                              \
  X(curl_global_init) X(curl_global_cleanup) X(curl_version_info)         \
  X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt)              \
  X(curl_easy_getinfo) X(curl_easy_header) X(curl_easy_strerror)          \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)       \
  X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)    \
  X(curl_multi_info_read) X(curl_slist_append) X(curl_slist_free_all)
  // clang-format on
#define TQ_CURL_DECLARE(name) decltype(&::name) name = nullptr;
  TQ_CURL_FUNCTIONS(TQ_CURL_DECLARE)
#undef TQ_CURL_DECLARE

 private:
  explicit CurlLibrary(void* handle) : handle_(handle) {}
  void* handle_;
  bool initialised_ = false;
};
