// Stream ids: a node's ids carry a tag that only the cluster's secret gives, so that another node
// believes the node name in an id only when the tag holds, whatever else a client sends.
#include "tunnels/stream_ids.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace gateway {
namespace {

const std::string kSecret = "a secret of the cluster, 32 byte";

TEST(StreamIds, AGatewayOfItsOwnHandsOut128RandomBitsThatNameNoNode) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newStreamId(StreamIdRules{});
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_FALSE(announcingNode(id, kSecret).has_value()) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(StreamIds, ANodesOwnIdsProveThatNodeAndNoOther) {
  const std::string id = newStreamId(StreamIdRules{"gw1", kSecret});
  ASSERT_EQ(id.rfind("gw1.", 0), 0u) << id;
  EXPECT_EQ(announcingNode(id, kSecret), "gw1");
  // Each id is new, and its tag is its own.
  const std::string other = newStreamId(StreamIdRules{"gw1", kSecret});
  EXPECT_NE(other, id);
  EXPECT_EQ(announcingNode(other, kSecret), "gw1");

  const std::string random = id.substr(4, 32);
  const std::string tag = id.substr(4 + 33);
  const std::string otherTag = other.substr(4 + 33);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = id;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string id;
    std::string secret;
  };
  const Case cases[] = {
      {"another cluster's secret", id, "another secret of 32 bytes......"},
      {"the name of another node before its tag", "gw2." + random + "." + tag, kSecret},
      {"another node's name with a longer one", "gw10." + random + "." + tag, kSecret},
      {"the name in upper case", "GW1." + random + "." + tag, kSecret},
      {"everything in upper case", upper, kSecret},
      {"the tag in upper case", "gw1." + random + "." + std::string(tag.size(), 'A'), kSecret},
      {"the tag of another id", "gw1." + random + "." + otherTag, kSecret},
      {"the tag cut short", id.substr(0, id.size() - 1), kSecret},
      {"the tag left out", "gw1." + random + ".", kSecret},
      {"no tag", "gw1." + random, kSecret},
      {"a tag a digit longer", id + "0", kSecret},
      {"one digit of the tag changed", flipped, kSecret},
      {"the random part cut short", "gw1." + random.substr(1) + "." + tag, kSecret},
      {"a node name alone", "gw1.", kSecret},
      {"no node name", "." + random + "." + tag, kSecret},
      {"a forged tag", "gw1." + random + "." + std::string(32, '0'), kSecret},
      {"an empty id", "", kSecret},
      {"a trailing space", id + " ", kSecret},
      {"a leading space", " " + id, kSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.id);
    EXPECT_FALSE(announcingNode(c.id, c.secret).has_value());
  }
}

TEST(StreamIds, AnIdOfAnotherNodeOfTheClusterProvesThatNode) {
  // Every node checks every other's ids with the one secret they share.
  for (const char* node : {"gw2", "a", "node-with-a-long-name-0123456789"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(announcingNode(newStreamId(StreamIdRules{node, kSecret}), kSecret), node);
  }
}

}  // namespace
}  // namespace gateway
