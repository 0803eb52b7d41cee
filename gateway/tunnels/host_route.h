// Where a request's Host header leads under the gateway's domain: to a tunnel, to the gateway's
// own pages, or nowhere. No sockets here.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// Under the domain D (lower case, no trailing dot): "<label>.D[:port]" leads to the tunnel
// <label> (in lower case), "D[:port]" to the gateway's own pages, anything else nowhere. Names
// compare case-insensitively and may end with a dot.
struct HostRoute {
  enum class Kind { kTunnel, kGatewayPages, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string subdomain;  // kTunnel only
  bool operator==(const HostRoute&) const = default;
};
HostRoute routeOfHost(std::string_view host, std::string_view domain);

}  // namespace gateway
