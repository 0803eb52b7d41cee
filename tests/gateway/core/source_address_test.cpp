// The source address that every bound per address counts.
#include "core/source_address.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(CountedSource, Ipv4AsItStandsAndIpv6ByItsSlash64) {
  struct Case {
    std::string address, counted;
  };
  const Case cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"::ffff:198.18.0.1", "198.18.0.1"},  // IPv4 through an IPv6 wildcard listener
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},  // the same host's /64
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},                   // the next /64
      {"::1", "::/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(countedSource(asio::ip::make_address(c.address)), c.counted);
  }
}

}  // namespace
