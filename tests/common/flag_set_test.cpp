#include "common/flag_set.h"

#include <gtest/gtest.h>

TEST(QuoteText, EscapesLikeTheHelpListingShowsDefaults) {
  EXPECT_EQ(quoteText("random"), "\"random\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("t\tn\n"), "\"t\\tn\\n\"");
  EXPECT_EQ(quoteText("\x1b"), "\"\\x1b\"");
  EXPECT_EQ(quoteText("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}
