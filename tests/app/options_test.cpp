/*
 * Feeds argument lists to the flag set built by clientFlags(), and compares its help listing and
 * the separate usage text with fixed strings. One FlagSet parses every row of the table, and a
 * parsed row expects defaults for the flags it doesn't pass, so the table also shows that parse()
 * carries nothing over from one call to the next. The two text tests fix wording and spacing, so a
 * change to either text has to be made here too.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "app/startup.h"

namespace {

using Outcome = ParsedFlags::Outcome;

// Flag parsing stops at the first argument that isn't a flag: "3000", "-token", "t" leaves all
// three positional and the token empty. A lone "-" stops it too and stays in the list, while "--"
// stops it and is dropped. A flag without "=" takes the next argument even if that starts with a
// dash, and when a flag is repeated the last value wins.
TEST(ClientFlags, ParseAsTheCommandLineRulesSay) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message, gateway, subdomain, token;
    std::vector<std::string> positional;
  };
  const std::string gw = defaultGatewayAddress;
  const Case cases[] = {
      {{"3000"}, Outcome::kParsed, "", gw, "random", "", {"3000"}},
      {{"-subdomain", "test-app", "8080"}, Outcome::kParsed, "", gw, "test-app", "", {"8080"}},
      {{"--subdomain=x", "1"}, Outcome::kParsed, "", gw, "x", "", {"1"}},
      {{"-token=", "1"}, Outcome::kParsed, "", gw, "random", "", {"1"}},
      {{"-token", "-dash", "1"}, Outcome::kParsed, "", gw, "random", "-dash", {"1"}},
      {{"-token", "a", "-token", "b"}, Outcome::kParsed, "", gw, "random", "b", {}},
      {{"-gateway=h:1=2", "9"}, Outcome::kParsed, "", "h:1=2", "random", "", {"9"}},
      {{"3000", "-token", "t"}, Outcome::kParsed, "", gw, "random", "", {"3000", "-token", "t"}},
      {{"-", "-token", "t"}, Outcome::kParsed, "", gw, "random", "", {"-", "-token", "t"}},
      {{"--", "-token", "t"}, Outcome::kParsed, "", gw, "random", "", {"-token", "t"}},
      {{"-subdomain", "s"}, Outcome::kParsed, "", gw, "s", "", {}},
      {{"-h"}, Outcome::kHelp, "", gw, "random", "", {}},
      {{"--help"}, Outcome::kHelp, "", gw, "random", "", {}},
      {{"-help=yes", "3000"}, Outcome::kHelp, "", gw, "random", "", {}},
      {{"--h"}, Outcome::kHelp, "", gw, "random", "", {}},
      {{"-x", "3000"}, Outcome::kError, "flag provided but not defined: -x", gw, "random", "", {}},
      {{"-Token", "t"}, Outcome::kError, "flag provided but not defined: -Token", gw, "random", "",
       {}},
      {{"-token"}, Outcome::kError, "flag needs an argument: -token", gw, "random", "", {}},
      {{"---token", "t"}, Outcome::kError, "bad flag syntax: ---token", gw, "random", "", {}},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", gw, "random", "", {}},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x", gw, "random", "", {}},
  };
  const FlagSet flags = clientFlags();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParsedFlags parsed = flags.parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.message, c.message);
    // Help and error rows end here. Their value and positional columns only fill the struct and
    // are never compared.
    if (c.outcome != Outcome::kParsed) continue;
    // at() throws for a missing key, so this also requires parse() to enter defaults for flags
    // that weren't given.
    EXPECT_EQ(parsed.values.at("gateway"), c.gateway);
    EXPECT_EQ(parsed.values.at("subdomain"), c.subdomain);
    EXPECT_EQ(parsed.values.at("token"), c.token);
    EXPECT_EQ(parsed.positional, c.positional);
  }
}

TEST(ClientFlags, HelpListingIsByteExact) {
  // The token entry ends without a "(default ...)" part because its default is empty. The program
  // name appears exactly as passed in.
  EXPECT_EQ(clientFlags().helpListing("./bin/ombrelian-tunnel"),
            "Usage of ./bin/ombrelian-tunnel:\n"
            "  -gateway string\n"
            "    \tTunnel gateway TCP address (default \"" +
                defaultGatewayAddress +
                "\")\n"
                "  -subdomain string\n"
                "    \tRequested subdomain prefix (use 'random' for a generated URI) (default "
                "\"random\")\n"
                "  -token string\n"
                "    \tYour Ombrelian developer tunnel authtoken\n");
}

TEST(UsageLines, AreTheSixLinesWithExamplesAlignedAtColumn48) {
  const std::string usage = usageLines();
  std::vector<std::string> lines;
  for (size_t start = 0; start < usage.size();) {
    const size_t end = usage.find('\n', start);
    // Every line, the last included, must end in a line feed. Going on without one would set start
    // to npos + 1, which wraps to 0, and the loop would never end.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(usage.substr(start, end - start));
    start = end + 1;
  }
  // Stops the test on a wrong count, since the checks below index up to lines[5].
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Ombrelian Developer Tunnel Client");
  EXPECT_EQ(lines[1], "Usage: ombrelian-tunnel [options] <local_port>");
  EXPECT_EQ(lines[2], "Example:");
  EXPECT_EQ(lines[3], "  ombrelian-tunnel 3000                         (Random URL)");
  EXPECT_EQ(lines[4], "  ombrelian-tunnel -subdomain test-app 8080    (Custom URL)");
  // Offsets 26 to 34 hold the nine characters of the sample token. They aren't compared, but "
  // 3000" at offset 35 fixes their length.
  EXPECT_EQ(lines[5].substr(0, 26), "  ombrelian-tunnel -token ");
  EXPECT_EQ(lines[5].substr(35, 5), " 3000");
  // The third example's annotation starts in column 48, where the second one's does.
  EXPECT_EQ(lines[4].find('('), 47u);
  EXPECT_EQ(lines[5].find('('), 47u);
  EXPECT_EQ(lines[5].substr(47), "(Exposed via token)");
}

}  // namespace
