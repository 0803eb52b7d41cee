// The value the cluster's store holds under a name: what each process writes, read back, and
// what an older node wrote, read strictly.
#include "cluster/name_value.h"

#include <gtest/gtest.h>

#include <set>

namespace gateway {
namespace {

const std::string kInstance = "0123456789abcdef";
const std::string kDigest(64, 'e');

TEST(NameValue, WhatAProcessWritesReadsBack) {
  EXPECT_EQ(composeHeldName("g1", kInstance, 7), "g1 0123456789abcdef 7");
  EXPECT_EQ(composeKeptName("g2", kInstance, kDigest, 8),
            "g2 0123456789abcdef kept " + kDigest + " 8");
  const std::optional<NameValue> held = parseNameValue(composeHeldName("g1", kInstance, 7));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->node, "g1");
  EXPECT_EQ(held->instance, kInstance);
  EXPECT_FALSE(held->kept);
  const std::optional<NameValue> kept = parseNameValue(composeKeptName("g2", kInstance, kDigest, 8));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->node, "g2");
  EXPECT_EQ(kept->instance, kInstance);
  EXPECT_TRUE(kept->kept);
  EXPECT_EQ(kept->tokenDigest, kDigest);
  EXPECT_EQ(composeHeldName("g3", kInstance, 9, kDigest),
            "g3 0123456789abcdef 9 for " + kDigest);
  const std::optional<NameValue> forToken =
      parseNameValue(composeHeldName("g3", kInstance, 9, kDigest));
  ASSERT_TRUE(forToken.has_value());
  EXPECT_EQ(forToken->node, "g3");
  EXPECT_EQ(forToken->instance, kInstance);
  EXPECT_FALSE(forToken->kept);
  EXPECT_EQ(forToken->tokenDigest, kDigest);
}

TEST(NameValue, TwoProcessesOfOneNodeNeverWriteOneValue) {
  std::set<std::string> values;
  for (int process = 0; process < 100; ++process)
    values.insert(composeHeldName("shared", newNodeInstance(), 1));
  EXPECT_EQ(values.size(), 100u);
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::optional<NameValue> parsed = parseNameValue(value);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->node, "shared");
    EXPECT_EQ(parsed->instance.size(), 16u);
  }
}

TEST(NameValue, OnlyValuesThatSomeNodeWritesAreRead) {
  struct Case {
    std::string value;
    bool any;
    std::string node;
    std::string instance;
    bool kept;
    std::string digest;
  };
  const std::string i = kInstance, d = kDigest;
  const Case cases[] = {
      // An older node's values, without an instance.
      {"g1 3", true, "g1", "", false, ""},
      {"g1 kept " + d + " 3", true, "g1", "", true, d},
      // This node's, with one.
      {"g1 " + i + " 3", true, "g1", i, false, ""},
      {"g1 " + i + " kept " + d + " 3", true, "g1", i, true, d},
      {"g1 " + i + " 3 for " + d, true, "g1", i, false, d},  // held for a token
      {"kept " + i + " 18446744073709551615", true, "kept", i, false, ""},  // a node named kept
      // Anything else is no node's.
      {"", false, "", "", false, ""},
      {"   ", false, "", "", false, ""},
      {"g1", false, "", "", false, ""},
      {"g1  3", false, "", "", false, ""},  // two blanks
      {" g1 3", false, "", "", false, ""},
      {"g1 3 ", false, "", "", false, ""},
      {"g1 " + i, false, "", "", false, ""},  // no serial
      {"g1 " + i + " 3 4", false, "", "", false, ""},
      {"g1 0123456789ABCDEF 3", false, "", "", false, ""},  // the instance is lower-case hex
      {"g1 0123456789abcde 3", false, "", "", false, ""},   // 15 digits
      {"g1 " + i + " 123456789012345678901", false, "", "", false, ""},  // 21 digits
      {"g1 " + i + " -3", false, "", "", false, ""},
      {"G1 " + i + " 3", false, "", "", false, ""},  // nodes write their names in lower case
      {"-g1 3", false, "", "", false, ""},
      {"g1 kept", false, "", "", false, ""},
      {"g1 kept " + d, false, "", "", false, ""},
      {"g1 kept d 1", false, "", "", false, ""},  // no digest of a token
      {"g1 kept " + d + " 1 extra", false, "", "", false, ""},
      {"g1 Kept " + d + " 1", false, "", "", false, ""},  // the word is exact
      {"g1 " + i + " " + i + " 3", false, "", "", false, ""},
      {std::string("g1 \0 3", 6), false, "", "", false, ""},
      {"g1\t3", false, "", "", false, ""},
      {"g1 3 for " + d, false, "", "", false, ""},  // no older node held for a token
      {"g1 " + i + " 3 for", false, "", "", false, ""},
      {"g1 " + i + " 3 for d", false, "", "", false, ""},  // no digest of a token
      {"g1 " + i + " 3 for " + d + " x", false, "", "", false, ""},
      {"g1 " + i + " 3 For " + d, false, "", "", false, ""},  // the word is exact
      {"g1 " + i + " 3 fore " + d, false, "", "", false, ""},
      {"g1 " + i + " for " + d, false, "", "", false, ""},  // no serial
      {"g1 " + i + " 3 for " + std::string(64, 'E'), false, "", "", false, ""},
      {"g1 " + i + " kept " + d + " 3 for " + d, false, "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    const std::optional<NameValue> parsed = parseNameValue(c.value);
    ASSERT_EQ(parsed.has_value(), c.any);
    if (!parsed) continue;
    EXPECT_EQ(parsed->node, c.node);
    EXPECT_EQ(parsed->instance, c.instance);
    EXPECT_EQ(parsed->kept, c.kept);
    EXPECT_EQ(parsed->tokenDigest, c.digest);
  }
}

}  // namespace
}  // namespace gateway
