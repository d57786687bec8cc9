#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Readable descriptions of WinHTTP failures. A table rather than FormatMessage
// on winhttp.dll, so the text is the same on every Windows version and under
// Wine, whose winhttp.dll has no message table.

// The text for a WinHTTP error code (12000-12999), or nothing for codes
// outside that range, which the system itself describes.
std::optional<std::string> winHttpErrorText(std::uint32_t code);

// What the certificate check objected to, from the flags that
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reports; empty for no known flag.
std::string secureFailureText(std::uint32_t flags);

// The detail for a failed exchange: the WinHTTP text (for a failed TLS
// connection with what the certificate check found) or, for a system error
// code, `systemText`; the code follows in parentheses for support questions.
std::string winHttpFailureDetail(std::uint32_t code, std::uint32_t secureFailureFlags,
                                 std::string_view systemText);
