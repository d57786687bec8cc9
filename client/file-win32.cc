/*
 * Gets file sizes and leading bytes through the Win32 wide-character calls. Paths come in as UTF-8
 * and go through toWide before openForReading, while error texts travel the other way, from the
 * system's UTF-16 through systemMessage into describe. ScopedHandle closes the file on each way
 * out.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "console_text.h"
#include "file.h"

namespace {

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (isValid()) ::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so a test for null alone
  // would miss it.
  bool isValid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::wstring toWide(std::string_view utf8) {
  const std::u16string units = utf8ToUtf16(utf8);
  // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied unchanged, surrogates included.
  return std::wstring(units.begin(), units.end());
}

// The system's text for `error`, without the line break and final period
// FormatMessage ends it with, so that it reads like strerror's.
std::string systemMessage(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call allocates the text itself and stores its address in text, hence
  // the cast of &text. IGNORE_INSERTS leaves placeholders such as %1 as they stand, since no
  // arguments are given.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      /*lpSource=*/nullptr, error, /*dwLanguageId=*/0, reinterpret_cast<wchar_t*>(&text),
      /*nSize=*/0, /*Arguments=*/nullptr);
  if (length == 0) return "error " + std::to_string(error);
  // Copied before LocalFree releases the system's buffer.
  std::u16string message(text, text + length);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' ||
                              message.back() == u' ' || message.back() == u'.')) {
    message.pop_back();
  }
  return utf16ToUtf8(message);
}

std::string describe(const char* operation, const std::string& path, DWORD error) {
  return std::string(operation) + " " + path + ": " + systemMessage(error);
}

// Opens for reading; shared so that a file another program holds open still
// reads. CreateFileW follows symbolic links.
HANDLE openForReading(const std::wstring& path, DWORD access, DWORD flags) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, flags,
                       /*hTemplateFile=*/nullptr);
}

}  // namespace

std::expected<std::int64_t, std::string> fileSize(const std::string& path) {
  // Attributes alone; backup semantics let a directory open too (size 0).
  const ScopedHandle file(
      openForReading(toWide(path), FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.isValid()) return std::unexpected(describe("stat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) {
    return std::unexpected(describe("stat", path, ::GetLastError()));
  }
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
  // and low 5 give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
                                   information.nFileSizeLow);
}

std::expected<std::string, std::string> readFilePrefix(const std::string& path, std::size_t count) {
  // Without backup semantics a directory fails to open here, though fileSize accepts one.
  const ScopedHandle file(openForReading(toWide(path), GENERIC_READ, FILE_ATTRIBUTE_NORMAL));
  if (!file.isValid()) return std::unexpected(describe("open", path, ::GetLastError()));

  std::string contents(count, '\0');
  std::size_t filled = 0;
  while (filled < contents.size()) {
    // At most 1 MiB (1 << 20) per call, so the count fits a DWORD however much was asked for.
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(contents.size() - filled, 1 << 20));
    DWORD got = 0;
    if (!::ReadFile(file.get(), contents.data() + filled, wanted, &got,
                    /*lpOverlapped=*/nullptr)) {
      // Saved at once, because later system calls may overwrite it.
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;  // a pipe's writer finished
      return std::unexpected(describe("read", path, error));
    }
    if (got == 0) break;
    filled += got;
  }
  contents.resize(filled);
  return contents;
}
