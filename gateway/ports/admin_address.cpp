/*
 * Accepts an address only when it splits into host and port and the host is a loopback IP; all
 * other input gets the same error.
 */
#include "ports/admin_address.h"

#include <asio/ip/address.hpp>

#include "common/net.h"

namespace gateway {

Status checkAdminAddress(const std::string& address) {
  Result<HostPort> split = splitAddress(address);
  asio::error_code ec;
  asio::ip::address host;
  // Parses literals and resolves nothing, so a name such as localhost is refused.
  if (split.ok()) host = asio::ip::make_address(split.value().host, ec);
  if (split.ok() && !ec && host.is_loopback()) return std::nullopt;
  return Error{"-admin must be a loopback address such as 127.0.0.1:9180 or [::1]:9180, not \"" +
               address + "\": what it shows is for this host's operators only"};
}

}  // namespace gateway
