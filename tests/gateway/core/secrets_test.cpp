// The gateway's secrets: stream and session ids, keyed digests, and comparisons of secrets.
#include "core/secrets.h"

#include <gtest/gtest.h>

#include <set>

using namespace gateway;

namespace {

TEST(SecretId, Is128BitsOfHexAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newSecretId();
    // Each hex digit carries 4 bits, so 32 of them make the 128 bits.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would leave fewer than 1000 entries.
  EXPECT_EQ(seen.size(), 1000u);
}

// Both ways of asking, one by one and by the set of digests, give the same answers.
TEST(TokenAccepted, OnlyExactMatchesOfAnAcceptedToken) {
  const std::vector<std::string> accepted = {"s3cret", "other-token"};
  struct Case {
    std::string candidate;
    bool ok;
  };
  const Case cases[] = {
      {"s3cret", true},  {"other-token", true}, {"s3cre", false},  {"s3cret!", false},
      {"S3CRET", false}, {"", false},           {"x", false},      {std::string("s3cret\0", 7), false},
  };
  const TokenDigests digests(accepted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(tokenAccepted(c.candidate, accepted), c.ok);
    EXPECT_EQ(digests.contains(c.candidate), c.ok);
  }
  EXPECT_FALSE(TokenDigests({""}).contains(""));
  EXPECT_FALSE(TokenDigests().contains("s3cret"));
  EXPECT_FALSE(tokenAccepted("", {""}));  // an empty token never skips the browser
  EXPECT_FALSE(tokenAccepted("s3cret", {}));
}

// The key is the first argument and the message the second; the digest comes back as 64 lower-case
// hex digits.
TEST(KeyedDigest, IsHmacSha256AsPublished) {
  // RFC 4231, test case 2.
  EXPECT_EQ(keyedDigest("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SameSecret, OnlyTheSameBytesWhateverTheirLengths) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Two empty strings count as the same here, although tokenAccepted refuses an empty candidate.
  const Case cases[] = {
      {"abc", "abc", true},  {"", "", true},         {"abc", "abd", false},
      {"abc", "ab", false},  {"ab", "abc", false},   {std::string("a\0", 2), "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(sameSecret(c.a, c.b), c.same);
  }
}

}  // namespace
