#include "common/trim.h"

#include <gtest/gtest.h>

TEST(TrimLine, RemovesListedWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view line, trimmed;
  };
  const Case cases[] = {
      {"SUCCESS abc\n", "SUCCESS abc"},
      {"  SUCCESS abc \r\n", "SUCCESS abc"},
      {"\t\v\f\r\n x \t", "x"},
      {"a  b", "a  b"},                                   // inner blanks stay
      {"\xC2\x85OPEN x\xC2\xA0", "OPEN x"},               // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},     // U+1680, U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},     // U+2028, U+2029, U+202F
      {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},                 // U+205F, U+3000
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},                 // U+200B is not white space
      {"x\x85", "x\x85"},                                 // a lone continuation byte is not U+0085
      {"\xA0x", "\xA0x"},
      {"x\xE2\x80", "x\xE2\x80"},                         // a cut sequence stays
      {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},        // non-ASCII letters stay
      {"", ""},
      {" \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    EXPECT_EQ(trimLine(c.line), c.trimmed);
  }
}
