// Who is at the other end of a Unix socket, as the kernel tells it (SO_PEERCRED): only a
// process of the gateway's own user may ask it to upgrade.
#pragma once

#include <sys/types.h>

#include <optional>

namespace gateway {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The credentials of the peer of the connected Unix socket `fd`; nothing when the kernel gives
// none.
std::optional<PeerCredentials> peerCredentials(int fd);

// Whether the peer runs as this process's own user.
bool peerIsOwnUser(const PeerCredentials& peer);

}  // namespace gateway
