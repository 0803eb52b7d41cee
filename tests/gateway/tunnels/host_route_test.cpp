// Where a Host header leads under the gateway's domain.
#include "tunnels/host_route.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

// Runs a table of hosts and domains through routeOfHost and compares kind and subdomain with the
// expected route. Port, letter case and one trailing dot make no difference to where a host leads.
// A second label, a malformed port or label, another domain or an IP address leads nowhere.
TEST(RouteOfHost, OneLabelUnderTheDomainWithAnyPort) {
  using Kind = HostRoute::Kind;
  struct Case {
    std::string_view host;
    std::string_view domain;
    HostRoute route;
  };
  const HostRoute nowhere{};
  const HostRoute pages{Kind::kGatewayPages, ""};
  const HostRoute demo{Kind::kTunnel, "demo"};
  // The domain has to match as whole labels at the end of the host: "xlocalhost" and
  // "demo.othertunnel.test" end in the domain's text, but no dot stands before it.
  const Case cases[] = {
      {"demo.localhost:8080", "localhost", demo},
      {"demo.localhost", "localhost", demo},
      {"demo.localhost:41234", "localhost", demo},
      {"DeMo.LocalHost:8080", "localhost", demo},  // host names are case-insensitive
      {"demo.localhost.:8080", "localhost", demo},
      {"localhost:8080", "localhost", pages},
      {"LOCALHOST.", "localhost", pages},
      {"a.b.localhost:8080", "localhost", nowhere},
      {"demo.example.com", "localhost", nowhere},
      {"demo.localhost:80x", "localhost", nowhere},
      {"demo.localhost:", "localhost", nowhere},
      {"-x.localhost", "localhost", nowhere},
      {".localhost", "localhost", nowhere},
      {"de mo.localhost", "localhost", nowhere},
      {"xlocalhost", "localhost", nowhere},
      {"demo.tunnel.test", "tunnel.test", demo},
      {"Demo.Tunnel.Test:80", "tunnel.test", demo},
      {"tunnel.test", "tunnel.test", pages},
      {"tunnel.test:8080", "tunnel.test", pages},
      {"demo.localhost", "tunnel.test", nowhere},
      {"demo.othertunnel.test", "tunnel.test", nowhere},
      {"demo.tunnel.test.evil", "tunnel.test", nowhere},
      {"[::1]:80", "tunnel.test", nowhere},
      {"198.18.0.1", "tunnel.test", nowhere},
      {"", "tunnel.test", nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " under " + std::string(c.domain));
    const HostRoute route = routeOfHost(c.host, c.domain);
    EXPECT_EQ(route.kind, c.route.kind);
    // Checked for refused hosts too, so "a.b.localhost:8080" must not leave "a.b" behind in a
    // route that leads nowhere.
    EXPECT_EQ(route.subdomain, c.route.subdomain);
  }
}

}  // namespace
