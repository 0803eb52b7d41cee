#include "tunnels/stored_tunnel_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gateway {
namespace {

const std::string kDigest(64, 'a');

TEST(StoredTunnelName, IsTheRecordOnOneLineWithoutColons) {
  Result<std::string> v4 = storedTunnelName({"demo", kDigest, "127.0.0.1:4242", "127.0.0.1"});
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4.value(), "tunnel-demo," + kDigest + ",127.0.0.1_4242,127.0.0.1");
  Result<std::string> v6 = storedTunnelName({"a-b", "", "[2001:db8::1]:60000", "2001:db8::/64"});
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6.value(), "tunnel-a-b,-,[2001_db8__1]_60000,2001_db8__/64");
}

TEST(StoredTunnelName, ParsesBackToTheRecordItCameFrom) {
  const TunnelRecord cases[] = {
      {"demo", kDigest, "127.0.0.1:4242", "127.0.0.1"},
      {"a-b-9", "", "[2001:db8::1]:60000", "2001:db8::/64"},
      {std::string(63, 'x'), tokenDigest("secret"),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
       "ffff:ffff:ffff:ffff::/64"},  // the longest name of a registered tunnel: it fits
  };
  for (const TunnelRecord& record : cases) {
    SCOPED_TRACE(record.subdomain);
    Result<std::string> name = storedTunnelName(record);
    ASSERT_TRUE(name.ok()) << name.error().text;
    EXPECT_LE(name.value().size(), 255u);
    EXPECT_EQ(name.value().find(':'), std::string::npos);
    Result<TunnelRecord> back = parseStoredTunnelName(name.value());
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value().subdomain, record.subdomain);
    EXPECT_EQ(back.value().tokenDigest, record.tokenDigest);
    EXPECT_EQ(back.value().peer, record.peer);
    EXPECT_EQ(back.value().source, record.source);
    EXPECT_TRUE(back.value().sessionId.empty());
  }
}

TEST(StoredTunnelName, ARecordPastTheStoresBoundHasNoName) {
  const std::string longAddress(64, '1');  // the most an address field may hold
  Result<std::string> name =
      storedTunnelName({std::string(63, 'x'), kDigest, longAddress, longAddress});
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().text, "its record takes 265 bytes as a store name, past 255");
}

TEST(StoredTunnelName, AnyOtherNameIsRefusedWithItsReason) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string ok = "tunnel-demo,-,127.0.0.1_1,127.0.0.1";
  const Case cases[] = {
      {"listener-control", "not a stored tunnel's name"},
      {"tunnel", "not a stored tunnel's name"},
      {"Tunnel-demo,-,127.0.0.1_1,127.0.0.1", "not a stored tunnel's name"},
      {"tunnel-" + std::string(249, 'x'), "not a stored tunnel's name"},  // 256 bytes
      {"tunnel-demo,-,127.0.0.1_1", "a stored tunnel's name has not four fields"},
      {ok + ",x", "a stored tunnel's name has not four fields"},
      {"tunnel-demo\nsession " + std::string(32, 'b') + ",-,1.2.3.4_5,1.2.3.4",
       "a stored tunnel's name holds a character no name has"},
      {"tunnel-de mo,-,1.2.3.4_5,1.2.3.4", "a stored tunnel's name holds a character no name has"},
      {"tunnel-Demo,-,1.2.3.4_5,1.2.3.4",
       "tunnel record: the subdomain is not a lower-case DNS label"},
      {"tunnel-,-,1.2.3.4_5,1.2.3.4", "tunnel record: the subdomain is not a lower-case DNS label"},
      {"tunnel-demo,abc,1.2.3.4_5,1.2.3.4", "tunnel record: the token digest is not one"},
      {"tunnel-demo,-,host_5,1.2.3.4", "tunnel record: the peer is not an address"},
      {"tunnel-demo,-,1.2.3.4_5,", "tunnel record: the source is not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TunnelRecord> parsed = parseStoredTunnelName(c.name);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
  }
  EXPECT_TRUE(parseStoredTunnelName(ok).ok());
}

}  // namespace
}  // namespace gateway
