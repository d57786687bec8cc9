/*
 * Checks the two converters against tables of literal text and replays console sessions without a
 * real console. FakeConsole hands out typed lines in limited reads, readConsole runs the ask, add
 * and take cycle on a fresh PendingConsoleInput, and a ReadOutcome records for each read whether
 * the console was asked and which bytes came out. The session tests compare these records, so they
 * catch a needless console read as well as wrong text.
 */
#include "console_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct Utf8ToUtf16Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(ConsoleText, Utf8ToUtf16) {
  // The literal after \xFF is split because a hex escape takes in all hex digits that follow, and
  // b is one. Ill-formed rows count the replacements: E2 82 breaks off as one prefix and gives
  // one, while in E0 80 80 the second byte cannot follow E0, so each of the three bytes gives its
  // own.
  const Utf8ToUtf16Case cases[] = {
      {"empty", "", u""},
      {"ascii with CR LF", "tak\r\n", u"tak\r\n"},
      {"two-byte", "\xC5\xBC", u"\u017C"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte becomes a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"byte never in UTF-8",
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {"stray continuations, one each", "\x80\x80", u"\uFFFD\uFFFD"},
      {"lead then ascii", "\xC5t", u"\uFFFDt"},
      {"cut three-byte is one subpart", "\xE2\x82", u"\uFFFD"},
      {"cut three-byte then ascii", "\xE2\x82t", u"\uFFFDt"},
      {"cut four-byte is one subpart", "\xF0\x9F\x98", u"\uFFFD"},
      {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut sequence before a valid one", "\xE2\xC5\xBC", u"\uFFFD\u017C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
  }
}

struct Utf16ToUtf8Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

TEST(ConsoleText, Utf16ToUtf8) {
  // The rows sit on both sides of the length limits: U+07FF is the last character of two bytes and
  // U+0800 the first of three. In the row with two highs, only the second has a low half after it,
  // so the first becomes U+FFFD.
  const Utf16ToUtf8Case cases[] = {
      {"empty", u"", ""},
      {"ascii with CR LF", u"nie\r\n", "nie\r\n"},
      {"Polish letters", u"\u017C\u00F3\u0142w", "\xC5\xBC\xC3\xB3\xC5\x82w"},
      {"last two-byte", u"\u07FF", "\xDF\xBF"},
      {"first three-byte", u"\u0800", "\xE0\xA0\x80"},
      {"last BMP", u"\uFFFF", "\xEF\xBF\xBF"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high at end", std::u16string{u'a', 0xD83D}, "a" + fffd},
      {"lone high before ascii", std::u16string{0xD83D, u'x'}, fffd + "x"},
      {"lone low", std::u16string{0xDE00, u'x'}, fffd + "x"},
      {"pair reversed", std::u16string{0xDE00, 0xD83D}, fffd + fffd},
      {"two highs then low", std::u16string{0xD83D, 0xD83D, 0xDE00}, fffd + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(ConsoleText, EveryCodePointSurvivesBothWays) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // A lone surrogate would come back as U+FFFD, so the range is left out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::u16string units;
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    const std::u16string back = utf8ToUtf16(utf16ToUtf8(units));
    // ASSERT stops at the first failing code point, where EXPECT could report over a million.
    ASSERT_EQ(back, units) << "code point " << static_cast<unsigned>(c);
  }
}

// A console in line mode: each typed line comes back in reads of at most
// `maxUnitsPerRead` units; with nothing left to type it returns no units.
class FakeConsole {
 public:
  explicit FakeConsole(std::vector<std::u16string> lines) : lines_(lines.begin(), lines.end()) {}

  std::u16string read() {
    if (lines_.empty()) return {};
    std::u16string& line = lines_.front();
    // A line of 5002 units comes back as 4096 and then 906; the rest stays at the front of the
    // queue until it is used up.
    const std::size_t n = std::min(line.size(), PendingConsoleInput::maxUnitsPerRead);
    std::u16string units = line.substr(0, n);
    line.erase(0, n);
    if (line.empty()) lines_.pop_front();
    return units;
  }

 private:
  std::deque<std::u16string> lines_;
};

struct ReadOutcome {
  bool askedConsole;
  std::string delivered;  // empty: the read reported the end of input

  bool operator==(const ReadOutcome&) const = default;
};

// GoogleTest finds this overload through the namespace of ReadOutcome and uses it to show outcomes
// in a failed comparison.
void PrintTo(const ReadOutcome& o, std::ostream* os) {
  *os << (o.askedConsole ? "asked " : "pending ") << ::testing::PrintToString(o.delivered);
}

// Performs `reads` reads the way the Windows console reader does.
std::vector<ReadOutcome> readConsole(std::vector<std::u16string> typed, std::size_t bufferSize,
                                     int reads) {
  FakeConsole console(std::move(typed));
  PendingConsoleInput pending;
  std::vector<ReadOutcome> outcomes;
  std::vector<char> buffer(bufferSize);
  for (int i = 0; i < reads; ++i) {
    // The answer is kept before addUnits runs, since adding text changes it.
    const bool ask = pending.needsConsoleRead();
    if (ask) pending.addUnits(console.read());
    const std::size_t n = pending.take(buffer);
    outcomes.push_back({ask, std::string(buffer.data(), n)});
  }
  return outcomes;
}

struct ReadCase {
  const char* name;
  std::vector<std::u16string> typed;
  std::size_t bufferSize;
  std::vector<ReadOutcome> outcomes;
};

TEST(PendingConsoleInput, ReadsFollowTheConsoleRule) {
  const std::u16string ctrlZLine = u"\x1A\r\n";
  const std::u16string smiley = u"\U0001F600";
  // Ctrl-Z costs a read of its own: t, Ctrl-Z, ak gives t, then nothing, then ak. In the cut pair,
  // 4095 letters put the high surrogate at unit 4096, so the first read delivers 4095 bytes and
  // holds it, and the second joins it with the low half. When a high surrogate is all that was
  // read, it comes out as U+FFFD at once.
  const ReadCase cases[] = {
      {"one line", {u"tak\r\n"}, 4096, {{true, "tak\r\n"}}},
      {"lines are read one at a time",
       {u"tak\r\n", u"nie\r\n"},
       4096,
       {{true, "tak\r\n"}, {true, "nie\r\n"}, {true, ""}}},
      {"Ctrl-Z alone ends input, its CR LF comes next",
       {ctrlZLine, u"tak\r\n"},
       4096,
       {{true, ""}, {false, "\r\n"}, {true, "tak\r\n"}}},
      {"Ctrl-Z after a character",
       {u"t\x1A"
        u"ak\r\n"},
       4096,
       {{true, "t"}, {false, ""}, {false, "ak\r\n"}, {true, ""}}},
      {"two Ctrl-Z are two ends of input",
       {u"a\x1A\x1A"
        u"b\r\n"},
       4096,
       {{true, "a"}, {false, ""}, {false, ""}, {false, "b\r\n"}}},
      {"nothing typed is the end of input", {}, 4096, {{true, ""}, {true, ""}}},
      {"small buffer hands over in pieces",
       {u"tak\r\n"},
       3,
       {{true, "tak"}, {false, "\r\n"}, {true, ""}}},
      {"Ctrl-Z beyond the buffer stays pending",
       {u"abcd\x1A\r\n"},
       3,
       {{true, "abc"}, {false, "d"}, {false, ""}, {false, "\r\n"}}},
      {"surrogate pair", {smiley + u"\r\n"}, 4096, {{true, "\xF0\x9F\x98\x80\r\n"}}},
      {"lone surrogates",
       {std::u16string{0xD83D, u'x', 0xDE00, u'\r', u'\n'}},
       4096,
       {{true, fffd + "x" + fffd + "\r\n"}}},
      {"pair cut between two console reads is joined",
       {std::u16string(4095, u'a') + smiley + u"\r\n"},
       4096,
       {{true, std::string(4095, 'a')}, {true, "\xF0\x9F\x98\x80\r\n"}}},
      {"a lone high surrogate as the whole read is still delivered",
       {std::u16string(1, char16_t{0xD83D})},
       4096,
       {{true, fffd}, {true, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length of the expected list sets the number of reads, so a case needs one entry for each
    // read it wants to see.
    EXPECT_EQ(readConsole(c.typed, c.bufferSize, static_cast<int>(c.outcomes.size())), c.outcomes);
  }
}

TEST(PendingConsoleInput, LongAsciiLineTakesTwoConsoleReads) {
  // 5000 typed characters exceed one console read of 4096 units.
  const auto outcomes = readConsole({std::u16string(5000, u'a') + u"\r\n"}, 4096, 3);
  // With its CR LF the line is 5002 units: 4096 in the first read, 906 in the second. The third
  // finds nothing typed.
  const std::vector<ReadOutcome> expected = {
      {true, std::string(4096, 'a')},
      {true, std::string(904, 'a') + "\r\n"},
      {true, ""},
  };
  EXPECT_EQ(outcomes, expected);
}

TEST(PendingConsoleInput, LongMultiByteLineIsHandedOverInPieces) {
  // 3000 two-byte letters fit one console read (3002 units) but not one
  // buffer (6002 bytes): the rest is delivered without asking the console.
  std::u16string line(3000, u'\u017C');
  line += u"\r\n";
  const auto outcomes = readConsole({line}, 4096, 2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].askedConsole);
  // Of the 6002 bytes, 4096 fill the buffer, which is 2048 whole letters, and 1906 remain.
  EXPECT_EQ(outcomes[0].delivered.size(), 4096u);
  EXPECT_FALSE(outcomes[1].askedConsole);
  EXPECT_EQ(outcomes[0].delivered + outcomes[1].delivered, utf16ToUtf8(line));
}

TEST(PendingConsoleInput, CharacterCutAtBufferEndContinuesInNextRead) {
  // "a" then two-byte letters: byte 4096 is the first half of a letter. The
  // buffer is filled to the last byte and the second half comes next.
  std::u16string line = u"a" + std::u16string(2500, u'\u017C') + u"\r\n";
  const auto outcomes = readConsole({line}, 4096, 2);
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_EQ(outcomes[0].delivered.size(), 4096u);
  // One byte for a and 2047 whole letters make 4095, so byte 4096 is 0xC5, the lead byte of the
  // next letter, and 0xBC opens the second read.
  EXPECT_EQ(outcomes[0].delivered.back(), '\xC5');
  EXPECT_EQ(outcomes[1].delivered.front(), '\xBC');
  EXPECT_FALSE(outcomes[1].askedConsole);
  // Joined again, the pieces must equal the line converted in one go, so no byte may be lost or
  // repeated at the cut.
  EXPECT_EQ(outcomes[0].delivered + outcomes[1].delivered, utf16ToUtf8(line));
}

}  // namespace
