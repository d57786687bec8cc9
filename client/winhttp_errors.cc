#include "winhttp_errors.h"

#include <array>
#include <utility>

namespace {

constexpr std::uint32_t firstWinHttpError = 12000;
constexpr std::uint32_t lastWinHttpError = 12999;
constexpr std::uint32_t secureFailure = 12175;       // ERROR_WINHTTP_SECURE_FAILURE
constexpr std::uint32_t secureFailureProxy = 12188;  // ERROR_WINHTTP_SECURE_FAILURE_PROXY

// The codes winhttp.h defines, ERROR_WINHTTP_ prefix left out.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 49> errorTexts{{
    {12001, "no more WinHTTP handles could be created"},          // OUT_OF_HANDLES
    {12002, "the operation timed out"},                           // TIMEOUT
    {12004, "WinHTTP internal error"},                            // INTERNAL_ERROR
    {12005, "the URL is invalid"},                                // INVALID_URL
    {12006, "the URL scheme is not supported"},                   // UNRECOGNIZED_SCHEME
    {12007, "the server name could not be resolved"},             // NAME_NOT_RESOLVED
    {12009, "invalid WinHTTP option"},                            // INVALID_OPTION
    {12011, "the WinHTTP option cannot be set"},                  // OPTION_NOT_SETTABLE
    {12012, "WinHTTP has been shut down"},                        // SHUTDOWN
    {12015, "the login failed"},                                  // LOGIN_FAILURE
    {12017, "the operation was cancelled"},                       // OPERATION_CANCELLED
    {12018, "wrong WinHTTP handle type"},                         // INCORRECT_HANDLE_TYPE
    {12019, "wrong WinHTTP handle state"},                        // INCORRECT_HANDLE_STATE
    {12029, "cannot connect to the server"},                      // CANNOT_CONNECT
    {12030, "the connection to the server was reset or closed"},  // CONNECTION_ERROR
    {12032, "the request must be sent again"},                    // RESEND_REQUEST
    {12037,
     "the server's TLS certificate has expired or is not yet valid"},  // SECURE_CERT_DATE_INVALID
    {12038, "the server's TLS certificate is for a different host name"},  // SECURE_CERT_CN_INVALID
    {12044, "the server asks for a client certificate"},  // CLIENT_AUTH_CERT_NEEDED
    {12045, "the server's TLS certificate is signed by an unknown authority"},  // SECURE_INVALID_CA
    {12057,
     "the revocation of the server's TLS certificate could not be checked"},  // SECURE_CERT_REV_FAILED
    {12100, "WinHTTP call before open"},                            // CANNOT_CALL_BEFORE_OPEN
    {12101, "WinHTTP call before send"},                            // CANNOT_CALL_BEFORE_SEND
    {12102, "WinHTTP call after send"},                             // CANNOT_CALL_AFTER_SEND
    {12103, "WinHTTP call after open"},                             // CANNOT_CALL_AFTER_OPEN
    {12150, "the header was not found"},                            // HEADER_NOT_FOUND
    {12152, "the server's response is invalid"},                    // INVALID_SERVER_RESPONSE
    {12153, "invalid header"},                                      // INVALID_HEADER
    {12154, "invalid header query"},                                // INVALID_QUERY_REQUEST
    {12155, "the header already exists"},                           // HEADER_ALREADY_EXISTS
    {12156, "the redirect failed"},                                 // REDIRECT_FAILED
    {12157, "the TLS connection failed (security channel error)"},  // SECURE_CHANNEL_ERROR
    {12166, "the proxy auto-configuration script is invalid"},      // BAD_AUTO_PROXY_SCRIPT
    {12167,
     "the proxy auto-configuration script could not be downloaded"},  // UNABLE_TO_DOWNLOAD_SCRIPT
    {12169, "the server's TLS certificate is invalid"},               // SECURE_INVALID_CERT
    {12170, "the server's TLS certificate has been revoked"},         // SECURE_CERT_REVOKED
    {12172, "WinHTTP is not initialized"},                            // NOT_INITIALIZED
    {12175, "the server's TLS certificate was rejected"},             // SECURE_FAILURE
    {12176, "unsupported proxy script type"},                         // UNHANDLED_SCRIPT_TYPE
    {12177, "the proxy script failed"},                               // SCRIPT_EXECUTION_ERROR
    {12178, "the proxy auto-configuration service failed"},           // AUTO_PROXY_SERVICE_ERROR
    {12179,
     "the server's TLS certificate is not for server authentication"},  // SECURE_CERT_WRONG_USAGE
    {12180, "the proxy could not be detected"},                         // AUTODETECTION_FAILED
    {12181, "the response has too many headers"},                       // HEADER_COUNT_EXCEEDED
    {12182, "the response headers are too large"},                      // HEADER_SIZE_OVERFLOW
    {12183,
     "a chunk header of the response is too large"},      // CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW
    {12184, "the response is too large to skip"},         // RESPONSE_DRAIN_OVERFLOW
    {12188, "the proxy's TLS certificate was rejected"},  // SECURE_FAILURE_PROXY
    {12190, "the server does not speak the HTTP version asked for"},  // HTTP_PROTOCOL_MISMATCH
}};

// WINHTTP_CALLBACK_STATUS_FLAG_* values.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 8> secureFlagTexts{{
    {0x00000001, "its revocation could not be checked"},                // CERT_REV_FAILED
    {0x00000002, "the certificate is invalid"},                         // INVALID_CERT
    {0x00000004, "the certificate has been revoked"},                   // CERT_REVOKED
    {0x00000008, "the certificate is signed by an unknown authority"},  // INVALID_CA
    {0x00000010, "the certificate is for a different host name"},       // CERT_CN_INVALID
    {0x00000020, "the certificate has expired or is not yet valid"},    // CERT_DATE_INVALID
    {0x00000040, "the certificate is not for server authentication"},   // CERT_WRONG_USAGE
    {0x80000000, "security channel error"},                             // SECURITY_CHANNEL_ERROR
}};

}  // namespace

std::optional<std::string> winHttpErrorText(std::uint32_t code) {
  if (code < firstWinHttpError || code > lastWinHttpError) return std::nullopt;
  for (const auto& [known, text] : errorTexts) {
    if (known == code) return std::string(text);
  }
  return "WinHTTP error";
}

std::string secureFailureText(std::uint32_t flags) {
  std::string text;
  for (const auto& [flag, description] : secureFlagTexts) {
    if ((flags & flag) == 0) continue;
    if (!text.empty()) text += "; ";
    text += description;
  }
  return text;
}

std::string winHttpFailureDetail(std::uint32_t code, std::uint32_t secureFailureFlags,
                                 std::string_view systemText) {
  std::string detail = winHttpErrorText(code).value_or(std::string(systemText));
  if (code == secureFailure || code == secureFailureProxy) {
    if (const std::string found = secureFailureText(secureFailureFlags); !found.empty())
      detail += ": " + found;
  }
  return detail + " (error " + std::to_string(code) + ")";
}
