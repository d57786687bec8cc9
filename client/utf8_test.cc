#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LeadingCase {
  const char* name;
  std::string bytes;
  bool whole;
  char32_t character;  // expected when whole
};

TEST(Utf8, LeadingCharacter) {
  const LeadingCase cases[] = {
      {"ascii", "t", true, U't'},
      {"ascii with more", "tak\n", true, U't'},
      {"line feed", "\n", true, U'\n'},
      {"carriage return", "\r\n", true, U'\r'},
      {"two-byte letter", "\xC5\xBC", true, U'\u017C'},  // ż
      {"two-byte lead alone", "\xC5", false, 0},
      {"three-byte", "\xE2\x82\xAC", true, U'\u20AC'},
      {"three-byte, two in hand", "\xE2\x82", false, 0},
      {"four-byte", "\xF0\x9F\x98\x80", true, U'\U0001F600'},
      {"four-byte, three in hand", "\xF0\x9F\x98", false, 0},
      {"stray continuation", "\x80", true, replacementCharacter},
      {"overlong lead", "\xC0\xAF", true, replacementCharacter},
      {"byte never in UTF-8", "\xFF", true, replacementCharacter},
      {"lead then ascii", "\xC5t", true, replacementCharacter},
      {"surrogate encoding", "\xED\xA0\x80", true, replacementCharacter},
      {"surrogate lead, second byte decides", "\xED\xA0", true, replacementCharacter},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", true, replacementCharacter},
      {"three-byte broken third", "\xE2\x82t", true, replacementCharacter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startsWithWholeCharacter(c.bytes), c.whole);
    if (c.whole) {
      EXPECT_EQ(firstCharacter(c.bytes), c.character);
    }
  }
  EXPECT_FALSE(startsWithWholeCharacter(""));
}

TEST(Utf8, IllFormedSequencesTakeTheirMaximalPart) {
  const struct {
    const char* bytes;
    char32_t character;
    std::size_t length;
  } cases[] = {
      {"tak", U't', 1},
      {"\xC5\xBC!", U'\u017C', 2},
      {"\xE2\x82t", replacementCharacter, 2},
      {"\xF0\x9F\x98", replacementCharacter, 3},
      {"\xFF\xBF", replacementCharacter, 1},
      {"\xED\xA0\x80", replacementCharacter, 1},
      {"\xC0\xAF", replacementCharacter, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const DecodedCharacter decoded = decodeFirstCharacter(c.bytes);
    EXPECT_EQ(decoded.character, c.character);
    EXPECT_EQ(decoded.length, c.length);
  }
}

}  // namespace
