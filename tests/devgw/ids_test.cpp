// Names and secrets: DNS labels, generated subdomains, stream ids and token comparison.
#include "ids.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(DnsLabel, LettersDigitsAndInnerHyphensUpTo63) {
  struct Case {
    std::string label;
    bool valid;
  };
  // 63 characters is the DNS limit for one label, tested on both sides. Upper case is valid here;
  // lowering it is a separate step.
  const Case cases[] = {
      {"demo", true},       {"test-app", true},          {"a", true},
      {"A1-b2", true},      {std::string(63, 'x'), true}, {std::string(64, 'x'), false},
      {"", false},          {"-demo", false},            {"demo-", false},
      {"de_mo", false},     {"de.mo", false},            {"de mo", false},
      {"d\xc3\xa9mo", false},  // not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(isDnsLabel(c.label), c.valid);
  }
}

TEST(SecretId, Is128BitsOfHexAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newSecretId();
    // Each hex digit carries 4 bits, so 32 of them make the 128 bits.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ReadableSubdomain, IsAValidLowerCaseLabelOfWordsAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = readableSubdomain();
    SCOPED_TRACE(name);
    EXPECT_TRUE(isDnsLabel(name));
    EXPECT_EQ(name, asciiLower(name));
    // Two hyphens separate the two words from the hex part, so the words themselves must not
    // contain any.
    EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 2);
    seen.insert(name);
  }
  // With about 67 million names, 200 draws should hardly ever repeat. The bound still tolerates
  // nine repeats, so chance cannot fail the test.
  EXPECT_GT(seen.size(), 190u);  // 32 * 32 * 65536 names: repeats are rare
}

TEST(TokenAccepted, OnlyExactMatchesOfAnAcceptedToken) {
  const std::vector<std::string> accepted = {"s3cret", "other-token"};
  struct Case {
    std::string candidate;
    bool ok;
  };
  // The last candidate is built with an explicit length of 7 to keep its zero byte. A comparison
  // that stopped at that byte would take it for "s3cret".
  const Case cases[] = {
      {"s3cret", true},  {"other-token", true}, {"s3cre", false},  {"s3cret!", false},
      {"S3CRET", false}, {"", false},           {"x", false},      {std::string("s3cret\0", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(tokenAccepted(c.candidate, accepted), c.ok);
  }
  EXPECT_FALSE(tokenAccepted("", {""}));  // an empty token never skips the browser
  // With no accepted tokens configured, no candidate passes.
  EXPECT_FALSE(tokenAccepted("s3cret", {}));
}

}  // namespace
