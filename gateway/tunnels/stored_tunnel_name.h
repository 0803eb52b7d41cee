// The name under which a registered tunnel's control connection sits in the service manager's
// descriptor store: its record in one printable line, so that a gateway restarted after a crash
// knows whose connection each kept descriptor is. The name comes back as outside input.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "tunnels/tunnel_record.h"

namespace gateway {

// Every stored tunnel's name starts so; the store's other names are not a tunnel's.
inline constexpr char kStoredTunnelPrefix[] = "tunnel-";

// "tunnel-<subdomain>,<token digest or ->,<peer>,<source>", each ':' of an address written '_'
// (a store name holds no ':'). Fails when it would pass the store's 255 bytes. A tunnel that
// waits for the browser has no such name: only registered tunnels are stored.
Result<std::string> storedTunnelName(const TunnelRecord& record);

// The registered tunnel's record of a name that storedTunnelName made; fails naming what is
// wrong, with the record's own checks for each field.
Result<TunnelRecord> parseStoredTunnelName(std::string_view name);

}  // namespace gateway
