#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <memory>

#include "console.h"
#include "console_text.h"

// A console gets and gives UTF-16 text whatever its code page, so console
// streams are converted; files and pipes get the program's UTF-8 bytes as
// they are, with LF line ends and no code page conversion.

namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

void writeAll(DWORD stream, std::string_view message) {
  const HANDLE handle = ::GetStdHandle(stream);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  if (isConsole(handle)) {
    const std::u16string units = utf8ToUtf16(message);
    DWORD written = 0;
    ::WriteConsoleW(handle, units.data(), static_cast<DWORD>(units.size()), &written,
                    /*lpReserved=*/nullptr);
    return;
  }
  // WriteFile may take less than asked (a pipe's buffer); go on with the rest.
  while (!message.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, message.data(), static_cast<DWORD>(message.size()), &written,
                     /*lpOverlapped=*/nullptr) ||
        written == 0)
      return;
    message.remove_prefix(written);
  }
}

// One console read when nothing is pending, in the console's own (line) mode.
std::size_t readConsole(HANDLE input, PendingConsoleInput& pending, std::span<char> buffer) {
  if (pending.needsConsoleRead()) {
    std::wstring units(PendingConsoleInput::maxUnitsPerRead, L'\0');
    DWORD got = 0;
    if (!::ReadConsoleW(input, units.data(), static_cast<DWORD>(units.size()), &got,
                        /*pInputControl=*/nullptr))
      return 0;
    pending.addUnits(std::u16string(units.begin(), units.begin() + got));
  }
  return pending.take(buffer);
}

struct LocalFreeDeleter {
  void operator()(wchar_t** arguments) const { ::LocalFree(arguments); }
};

}  // namespace

struct Console::State {
  // Standard input's console text not yet handed over; it outlives each
  // question so that the rest of a line answers the next one.
  PendingConsoleInput pending;
};

Console::Console() : state_(std::make_unique<State>()) {}

Console::~Console() = default;

void Console::write(std::string_view message) { writeAll(STD_OUTPUT_HANDLE, message); }

void Console::writeError(std::string_view message) { writeAll(STD_ERROR_HANDLE, message); }

std::size_t Console::read(std::span<char> buffer) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == INVALID_HANDLE_VALUE || input == nullptr) return 0;
  if (isConsole(input)) return readConsole(input, state_->pending, buffer);
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  // A failure, a closed pipe (ERROR_BROKEN_PIPE) and 0 bytes all end the input.
  if (!::ReadFile(input, buffer.data(), wanted, &got, /*lpOverlapped=*/nullptr)) return 0;
  return got;
}

// The C runtime's argv is in the ANSI code page, which cannot hold every file
// name; the wide command line can.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreeDeleter> arguments(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (arguments == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::wstring_view argument(arguments.get()[i]);
    result.push_back(utf16ToUtf8(std::u16string(argument.begin(), argument.end())));
  }
  return result;
}
