#include "common/display_text.h"

#include <gtest/gtest.h>

TEST(DisplaySafe, EscapesControlAndInvisibleCharactersAndInvalidUtf8Only) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"abc-123 /path?q=1", "abc-123 /path?q=1"},
      {"caf\xC3\xA9 \xE2\x94\x8C \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x94\x8C \xF0\x9F\x98\x80"},
      {"back\\slash", "back\\slash"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"c1\xC2\x9B" "31m", "c1\\u009b31m"},          // CSI as a C1 character
      {"\xC2\x85", "\\u0085"},
      {"bad\xFF\xFE", "bad\\xff\\xfe"},
      {"cut\xE2\x94", "cut\\xe2\\x94"},
      {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong '/'
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      // Bidirectional controls would reorder the row, zero-width characters hide text.
      {"/a\xE2\x80\xAEgpj.exe", "/a\\u202egpj.exe"},       // RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x80\xAA\xE2\x80\xAD", "\\u202a\\u202d"},    // the embeddings' ends
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},  // the isolates' ends
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c"},  // marks
      {"ad\xE2\x80\x8Bmin", "ad\\u200bmin"},               // ZERO WIDTH SPACE
      {"\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0", "\\u200c\\u200d\\u2060"},
      {"\xEF\xBB\xBFGET", "\\ufeffGET"},                   // byte order mark
      // Their neighbours are ordinary text and stay.
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xEF\xBB\xBE",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xEF\xBB\xBE"},
      {"\xE2\x80\x8A\xE2\x80\x90", "\xE2\x80\x8A\xE2\x80\x90"},  // hair space, hyphen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(displaySafe(c.in), c.out);
  }
}

TEST(PadRight, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(padRight("GET", 7), "GET    ");
  EXPECT_EQ(padRight("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");  // 3 code points, 5 bytes
  EXPECT_EQ(padRight("OPTIONSX", 7), "OPTIONSX");
  EXPECT_EQ(padRight("", 3), "   ");
}
