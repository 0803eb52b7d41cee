#include "common/display_text.h"

#include <gtest/gtest.h>

TEST(DisplaySafe, EscapesControlCharactersAndInvalidUtf8Only) {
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
