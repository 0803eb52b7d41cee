/*
 * Checks how default values are quoted for the help listing, and how finishParse() turns a parse
 * result into an optional exit status: none means carry on, 0 follows a help request and 2 a
 * mistake.
 */
#include "common/flag_set.h"

#include <gtest/gtest.h>

TEST(QuoteText, EscapesLikeTheHelpListingShowsDefaults) {
  EXPECT_EQ(quoteText("random"), "\"random\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("t\tn\n"), "\"t\\tn\\n\"");
  // A control character without a short escape such as \t becomes \x and two hex digits, while
  // valid UTF-8 is left as it is.
  EXPECT_EQ(quoteText("\x1b"), "\"\\x1b\"");
  EXPECT_EQ(quoteText("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(FinishParse, ReportsHelpAndMistakesOnStandardErrorWithTheirStatus) {
  FlagSet flags;
  flags.define("listen", "127.0.0.1:8081", "where to listen");
  const std::string listing =
      "Usage of prog:\n  -listen string\n    \twhere to listen (default \"127.0.0.1:8081\")\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string stderrText;
  };
  // The about text comes before the listing only for help; a mistake puts its own message there
  // instead.
  const Case cases[] = {
      {{"-listen", "x", "rest"}, std::nullopt, ""},
      {{"--help"}, 0, "About.\n" + listing},
      {{"-h"}, 0, "About.\n" + listing},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + listing},
      {{"-listen"}, 2, "flag needs an argument: -listen\n" + listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testing::internal::CaptureStderr();
    const std::optional<int> status = flags.finishParse(flags.parse(c.args), "prog", "About.\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(status, c.status);
  }
}
