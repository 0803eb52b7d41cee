// The source address that every per-address bound counts: a connection's remote
// address, IPv4 as it stands and IPv6 by its /64, since one host is given a whole /64.
#pragma once

#include <asio/ip/address.hpp>
#include <string>

namespace gateway {

// "198.18.0.1" for IPv4 and for IPv4 mapped into IPv6 (what an IPv6 wildcard listener sees of an
// IPv4 client); "2001:db8:1:2::/64" for any address in that /64.
std::string countedSource(const asio::ip::address& address);

}  // namespace gateway
