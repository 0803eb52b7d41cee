#include "handover/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

namespace gateway {

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials))
    return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid};
}

bool peerIsOwnUser(const PeerCredentials& peer) { return peer.uid == ::getuid(); }

}  // namespace gateway
