/*
 * Feeds whole request bodies to the registration parser and compares the result with one lowercase
 * checksum or with nothing. The two tables mark the border between spellings JSON allows for the
 * same object and near misses.
 */
#include "serve/request_body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits as `lower`, so either spelling must give `lower` back.
const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The value goes in without escaping, so it must already be valid inside a JSON string.
std::string body(std::string_view value) { return R"({"sha256":")" + std::string(value) + R"("})"; }

TEST(RegistrationBody, AcceptsTheOneShapeAndLowercasesIt) {
  const std::string accepted[] = {
      body(lower),
      body(upper),
      " \t\r\n{ \"sha256\" :\n\"" + lower + "\" }\n",
      R"({"sha\u0032\u0035\u0036":")" + lower + R"("})",  // an escaped name is the same name
      R"({"sha256":"\u0030123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
  };
  for (const auto& text : accepted) EXPECT_EQ(parseRegistrationBody(text), lower) << text;
}

TEST(RegistrationBody, RefusesEverythingElse) {
  // Near misses of the value are 63 digits, 65 digits, and 64 characters whose last is no
  // hexadecimal digit.
  const std::string refused[] = {
      "",
      " ",
      lower,
      "{}",
      "[" + body(lower) + "]",
      "null",
      R"({"sha256":null})",
      R"({"sha256":12345})",
      R"({"sha256":["x"]})",
      R"({"sha256":{"a":"b"}})",
      R"({"SHA256":")" + lower + R"("})",
      R"({"sha256 ":")" + lower + R"("})",
      body(lower.substr(1)),
      body(lower + "0"),
      body(lower.substr(1) + "g"),
      body(lower.substr(1) + " "),
      body(lower) + " {}",
      body(lower) + "x",
      R"({"sha256":")" + lower + R"(","name":"a.cpp"})",
      R"({"sha256":")" + lower + R"(","sha256":")" + lower + R"("})",
      R"({"sha256":")" + lower + R"(",})",
      R"({'sha256':')" + lower + R"('})",
      body(lower) + std::string(1, '\0'),
      "{\"sha256\":\"" + lower + "\"",
      "\xEF\xBB\xBF" + body(lower),  // a byte order mark is not JSON text
  };
  for (const auto& text : refused) EXPECT_EQ(parseRegistrationBody(text), std::nullopt) << text;
}

}  // namespace
