/*
 * Pins the exact text of the control and data lines, both as composed and as parsed. Composed
 * lines are compared byte for byte, and the parsers run over tables of well-formed and near-miss
 * lines, where an empty optional means the line must be rejected. Spacing matters throughout: one
 * space ends the keyword and further spaces belong to the argument.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

// An empty name still leaves the space after the keyword, the form that the ParseRegister table
// accepts as an empty subdomain.
TEST(ComposeRegister, AddsTheTokenOnlyWhenGiven) {
  EXPECT_EQ(composeRegister("random", ""), "REGISTER random\n");
  EXPECT_EQ(composeRegister("test-app", "t0k"), "REGISTER test-app token=t0k\n");
  EXPECT_EQ(composeRegister("", ""), "REGISTER \n");
}

TEST(ComposeData, CarriesTheStreamIdUnchanged) {
  EXPECT_EQ(composeData("s1"), "DATA s1\n");
  EXPECT_EQ(composeData(" x"), "DATA  x\n");
  EXPECT_EQ(composeData("a b"), "DATA a b\n");
}

// Each line goes through all three parsers, so a row with one value also proves that the other two
// reject it. "OPEN   \n" has no argument because trimming removes the spaces first, and the last
// row shows that trimming covers non-ASCII whitespace too.
TEST(ArgumentOf, IsEverythingAfterTheKeywordOfTheTrimmedLine) {
  struct Case {
    std::string_view line;
    std::optional<std::string> open, success, pending;
  };
  const Case cases[] = {
      {"OPEN s1\n", "s1", {}, {}},
      {"  OPEN s1 \r\n", "s1", {}, {}},
      {"OPEN a b\n", "a b", {}, {}},
      {"OPEN  x\n", " x", {}, {}},
      {"OPEN\n", {}, {}, {}},
      {"OPEN   \n", {}, {}, {}},
      {"Open x\n", {}, {}, {}},
      {"open x\n", {}, {}, {}},
      {"OPENx\n", {}, {}, {}},
      {"SUCCESS abc\n", {}, "abc", {}},
      {" SUCCESS abc \r\n", {}, "abc", {}},
      {"SUCCESS\n", {}, {}, {}},
      {"SUCCESS \t \n", {}, {}, {}},
      {"success abc\n", {}, {}, {}},
      {"PENDING_AUTH sess-1\n", {}, {}, "sess-1"},
      {"PENDING_AUTH\n", {}, {}, {}},
      {"\xC2\xA0SUCCESS abc\xC2\x85\n", {}, "abc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    EXPECT_EQ(openStreamId(c.line), c.open);
    EXPECT_EQ(successSubdomain(c.line), c.success);
    EXPECT_EQ(pendingAuthId(c.line), c.pending);
  }
}

TEST(ParseRegister, ReadsSubdomainAndToken) {
  struct Case {
    std::string_view line;
    std::optional<std::string> subdomain, token;
  };
  const Case cases[] = {
      {"REGISTER random\n", "random", ""},
      {"REGISTER test-app token=t0k\n", "test-app", "t0k"},
      {"REGISTER \n", "", ""},
      {"REGISTER  token=t0k\n", "", "t0k"},
      {"REGISTERED x\n", {}, {}},
      {"register x\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    std::optional<RegisterRequest> parsed = parseRegister(c.line);
    // Asserted rather than expected, because the lines below dereference both optionals.
    ASSERT_EQ(parsed.has_value(), c.subdomain.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->subdomain, *c.subdomain);
    EXPECT_EQ(parsed->token, *c.token);
  }
}

TEST(DataStreamId, RecognisesTheDataLine) {
  EXPECT_EQ(dataStreamId("DATA s1\n"), "s1");
  EXPECT_EQ(dataStreamId("DATA\n"), std::nullopt);
}
