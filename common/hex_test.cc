/*
 * Checks hex encoding against fixed bytes and decoding against a table of texts paired with the
 * expected result.
 */
#include "hex.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Hex, LowercaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(toLowerHex(bytes), "000fa0ff5c");
  EXPECT_EQ(toLowerHex({}), "");
}

TEST(Hex, ParsesEitherCaseAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Empty text must give an empty vector, not nothing; "0x" has even length, so it is refused for
  // its x.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00fF", std::vector<std::uint8_t>{0x00, 0xff}},
      {"aB9c", std::vector<std::uint8_t>{0xab, 0x9c}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {" 0", std::nullopt},
      {"0x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHex(c.text), c.bytes) << c.text;
}
