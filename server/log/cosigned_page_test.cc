/*
 * Checks that a size has one accepted path, and that a page gives back the notes it was made from
 * but is refused when cut short or overfull.
 */
#include "log/cosigned_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

TEST(CosignedPagePath, OnlyTheCanonicalSpellingNamesASize) {
  const struct {
    std::string path;
    std::optional<std::uint64_t> from;
  } cases[] = {
      {"/cosigned/0", 0},
      {"/cosigned/4096", 4096},
      {"/cosigned/18446744073709551615", UINT64_MAX},
      {"/cosigned/18446744073709551616", std::nullopt},  // past 2^64
      {"/cosigned/", std::nullopt},
      {"/cosigned", std::nullopt},
      {"/cosigned/007", std::nullopt},
      {"/cosigned/7/", std::nullopt},
      {"/cosigned//7", std::nullopt},
      {"/cosigned/+7", std::nullopt},
      {"/cosigned/-1", std::nullopt},
      {"/cosigned/7.p/1", std::nullopt},
      {"/cosigned/x001/000", std::nullopt},
      {"/cosigned/%37", std::nullopt},
      {"/cosignedx/7", std::nullopt},
      {"/tile/0/007", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCosignedPagePath(c.path), c.from) << c.path;
    // An accepted path must also be the one cosignedPagePath writes, which ties both directions to
    // one spelling.
    if (c.from) {
      EXPECT_EQ(cosignedPagePath(*c.from), c.path);
    }
  }
}

// Notes hold blank lines and UTF-8 dashes, so only the lengths frame them.
TEST(CosignedPage, SplitsWhatItFormatsAndRefusesTheRest) {
  // The 300-byte note has the length 0x012C, which needs both length bytes.
  const std::vector<std::string> notes = {
      "log.example\n3\nAAAA\n\n\xe2\x80\x94 log.example abc=\n\xe2\x80\x94 w.example def=\n",
      "log.example\n7\nBBBB\n\n\xe2\x80\x94 log.example ghi=\n",
      std::string(300, 'x'),
  };
  const std::string page = formatCosignedPage(notes);
  // The first note is 60 bytes long, 0x3C. The explicit 2 keeps the leading zero byte in the
  // string.
  EXPECT_EQ(page.substr(0, 2), std::string("\0\x3c", 2));
  EXPECT_EQ(splitCosignedPage(page), notes);
  EXPECT_EQ(splitCosignedPage(""), std::vector<std::string>{});
  // One byte less leaves the last note shorter than its stated length.
  EXPECT_FALSE(splitCosignedPage(page.substr(0, page.size() - 1)));

  // 256 notes are accepted and 257 refused, which pins the limit from both sides.
  const std::vector<std::string> full(cosignedPageNotes, "note\n");
  EXPECT_EQ(splitCosignedPage(formatCosignedPage(full))->size(), cosignedPageNotes);
  std::vector<std::string> over = full;
  over.push_back("note\n");
  EXPECT_FALSE(splitCosignedPage(formatCosignedPage(over)));
}
