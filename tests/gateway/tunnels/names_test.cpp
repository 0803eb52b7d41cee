// The names tunnels live under: DNS labels, generated subdomains and the gateway's domain.
#include "tunnels/names.h"

#include <gtest/gtest.h>

#include "common/ascii.h"

using namespace gateway;

namespace {

// Checks label syntax, generated subdomains and domain normalization, each in a test of its own.
// isDnsLabel accepts either letter case, so generated names are checked for lower case separately,
// while normalizedDomain has to lower the case itself.
TEST(DnsLabel, LettersDigitsAndInnerHyphensUpTo63) {
  struct Case {
    std::string label;
    bool valid;
  };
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

TEST(ReadableSubdomain, IsAValidLowerCaseLabelOfWordsAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = readableSubdomain();
    SCOPED_TRACE(name);
    EXPECT_TRUE(isDnsLabel(name));
    EXPECT_EQ(name, asciiLower(name));
    // Two hyphens split the name into two words and the hex part; a hyphen inside a word would
    // make three and fail.
    EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 2);
    seen.insert(name);
  }
  // 200 draws form 19,900 pairs, so with even odds about 0.0003 repeats are expected; the bound
  // still tolerates nine.
  EXPECT_GT(seen.size(), 190u);  // 32 * 32 * 65536 names: repeats are rare
}

TEST(NormalizedDomain, DnsLabelsInLowerCase) {
  struct Case {
    std::string_view domain;
    std::optional<std::string> normalized;
  };
  // One trailing dot is dropped, but "." leaves no label and is refused.
  const Case cases[] = {
      {"localhost", "localhost"},   {"Tunnel.Test", "tunnel.test"},
      {"tunnel.test.", "tunnel.test"}, {"", std::nullopt},
      {".", std::nullopt},          {"a..b", std::nullopt},
      {"-a.b", std::nullopt},       {"a b", std::nullopt},
      {"host:80", std::nullopt},    {"*.tunnel.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(normalizedDomain(c.domain), c.normalized);
  }
}

}  // namespace
