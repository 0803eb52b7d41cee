// The value the cluster's store holds under a name: what each node writes, read back.
#include "cluster/name_value.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(NameValue, WhatANodeWritesReadsBack) {
  const std::optional<NameValue> held = parseNameValue(composeHeldName("g1", 7));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->node, "g1");
  EXPECT_FALSE(held->kept);
  const std::optional<NameValue> kept = parseNameValue(composeKeptName("g2", "ab12", 8));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->node, "g2");
  EXPECT_TRUE(kept->kept);
  EXPECT_EQ(kept->tokenDigest, "ab12");
  const std::optional<NameValue> forToken = parseNameValue(composeHeldName("g3", 9, "cd34"));
  ASSERT_TRUE(forToken.has_value());
  EXPECT_EQ(forToken->node, "g3");
  EXPECT_FALSE(forToken->kept);
  EXPECT_EQ(forToken->tokenDigest, "cd34");
  EXPECT_EQ(composeHeldName("g1", 7), "g1 7");
  EXPECT_EQ(composeHeldName("g3", 9, "cd34"), "g3 9 for cd34");
  EXPECT_EQ(composeKeptName("g2", "ab12", 8), "g2 kept ab12 8");
}

TEST(NameValue, OddValuesAreReadAsOtherNodesWroteThem) {
  struct Case {
    std::string value;
    bool any;
    std::string node;
    bool kept;
    std::string digest;
  };
  const Case cases[] = {
      {"", false, "", false, ""},        {"   ", false, "", false, ""},
      {"g1", true, "g1", false, ""},      {"g1  3", true, "g1", false, ""},  // blanks between
      {"g1 kept", true, "g1", true, ""},  // kept, but for no token a claim can prove
      {"g1 kept d 1 extra", true, "g1", true, ""},
      {"g1 Kept d 1", true, "g1", false, ""},  // the word is exact
      {"g1 3 for", true, "g1", false, ""},      {"g1 3 for d x", true, "g1", false, ""},
      {"g1 3 For d", true, "g1", false, ""},    {"g1 3 fore d", true, "g1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    const std::optional<NameValue> parsed = parseNameValue(c.value);
    ASSERT_EQ(parsed.has_value(), c.any);
    if (!parsed) continue;
    EXPECT_EQ(parsed->node, c.node);
    EXPECT_EQ(parsed->kept, c.kept);
    EXPECT_EQ(parsed->tokenDigest, c.digest);
  }
}

}  // namespace
}  // namespace gateway
