#include "winhttp_errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct ErrorTextCase {
  const char* name;
  std::uint32_t code;
  std::optional<std::string> text;
};

TEST(WinHttpErrors, ErrorText) {
  const ErrorTextCase cases[] = {
      {"timeout", 12002, "the operation timed out"},
      {"name not resolved", 12007, "the server name could not be resolved"},
      {"cannot connect", 12029, "cannot connect to the server"},
      {"connection reset", 12030, "the connection to the server was reset or closed"},
      {"secure failure", 12175, "the server's TLS certificate was rejected"},
      {"security channel", 12157, "the TLS connection failed (security channel error)"},
      {"last in the table", 12190, "the server does not speak the HTTP version asked for"},
      {"unlisted WinHTTP code", 12003, "WinHTTP error"},
      {"lowest of the range", 12000, "WinHTTP error"},
      {"system code", 5, std::nullopt},
      {"just below the range", 11999, std::nullopt},
      {"just above the range", 13000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winHttpErrorText(c.code), c.text);
  }
}

struct SecureFlagsCase {
  const char* name;
  std::uint32_t flags;
  std::string text;
};

TEST(WinHttpErrors, SecureFailureText) {
  const SecureFlagsCase cases[] = {
      {"none", 0, ""},
      {"unknown CA", 0x08, "the certificate is signed by an unknown authority"},
      {"host name", 0x10, "the certificate is for a different host name"},
      {"date", 0x20, "the certificate has expired or is not yet valid"},
      {"channel", 0x80000000, "security channel error"},
      {"two, in table order", 0x18,
       "the certificate is signed by an unknown authority; "
       "the certificate is for a different host name"},
      {"unknown bit ignored", 0x100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secureFailureText(c.flags), c.text);
  }
}

struct DetailCase {
  const char* name;
  std::uint32_t code;
  std::uint32_t flags;
  std::string systemText;
  std::string detail;
};

TEST(WinHttpErrors, FailureDetail) {
  const DetailCase cases[] = {
      {"WinHTTP code", 12029, 0, "unused", "cannot connect to the server (error 12029)"},
      {"certificate problems appended", 12175, 0x08, "unused",
       "the server's TLS certificate was rejected: the certificate is signed by an unknown "
       "authority (error 12175)"},
      {"proxy certificate problems appended", 12188, 0x10, "unused",
       "the proxy's TLS certificate was rejected: the certificate is for a different host name "
       "(error 12188)"},
      {"secure failure without flags", 12175, 0, "unused",
       "the server's TLS certificate was rejected (error 12175)"},
      {"flags ignored for other codes", 12029, 0x08, "unused",
       "cannot connect to the server (error 12029)"},
      {"system code uses the system's text", 8, 0, "Not enough memory resources",
       "Not enough memory resources (error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winHttpFailureDetail(c.code, c.flags, c.systemText), c.detail);
  }
}

}  // namespace
