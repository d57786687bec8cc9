/*
 * Pins the codec to known vectors, to the two digits that differ in the URL alphabet, to byte
 * values across the whole range, and to a list of near misses the decoder must refuse.
 */
#include "log/base64.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), bytesOf(c.bytes)) << c.text;
  }
}

TEST(Base64, UsesPlusAndSlashForTheLastTwoDigits) {
  // The 24 bits split into 62, 62, 63 and 63, the last two places of the alphabet.
  const std::vector<std::uint8_t> bytes{0xfb, 0xef, 0xff};
  EXPECT_EQ(base64Encode(bytes), "++//");
  EXPECT_EQ(base64Decode("++//"), bytes);
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
  std::vector<std::uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  // Lengths 254, 255 and 256 leave 2, 0 and 1 bytes after the last full group, so both padded
  // endings and the unpadded one are run.
  for (std::size_t length = 254; length <= bytes.size(); ++length) {
    const std::span<const std::uint8_t> prefix(bytes.data(), length);
    EXPECT_EQ(base64Decode(base64Encode(prefix)),
              std::vector<std::uint8_t>(prefix.begin(), prefix.end()));
  }
}

TEST(Base64, DecoderRefusesAllButTheCanonicalText) {
  // The entry with a NUL gives its length explicitly, since a view made from a plain literal would
  // end before the NUL and test "Zm9" instead.
  const std::string_view rejected[] = {
      "Zg",        // padding left out
      "Zg=",       // length not a multiple of four
      "Zg===",     //
      "Z===",      // one digit cannot make a byte
      "A===",      //
      "====",      //
      "Zh==",      // nonzero bits after the last byte
      "Zm9=",      //
      "Zg==Zg==",  // padding in the middle
      "Z=g=",      //
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zm9 ",      //
      "Zm-_",      // the URL alphabet
      "Zm9\x80",   // not ASCII
      std::string_view("Zm9\0", 4),
  };
  for (const auto text : rejected) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

}  // namespace
