/*
 * Keeps `names_`, a map from a tunnel's address to its name in the store, in step with the service
 * manager's descriptors. keep() and remember() add entries, keepAgain() sends the descriptors once
 * more, and forget() removes both the stored copy and the entry. takeBack() reads the store but
 * leaves the map alone, so a tunnel it returns has to go through remember() or keep() before
 * forget() can find it.
 */
#include "ports/stored_tunnels.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnels/stored_tunnel_name.h"

namespace gateway {

namespace {

constexpr char kNotKept[] = "service manager: tunnel not kept, a crash would end it: ";
constexpr char kDropped[] = "service manager: a kept tunnel's descriptor closed and removed: ";

// Only a connected TCP socket can be a tunnel's control connection.
bool isConnectedTcp(int fd) {
  int type = 0, protocol = 0, listening = 0;
  // getsockopt overwrites `size` with the length it wrote, so it is set again before each call.
  socklen_t size = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  size = sizeof(protocol);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_TCP)
    return false;
  size = sizeof(listening);
  // A listening socket passes both checks above, being TCP too; this one tells it apart.
  // getpeername below then fails for a socket with no peer.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
}

}  // namespace

void StoredTunnels::keep(Tunnel& tunnel, const TunnelRecord& record) {
  Result<std::string> name = storedTunnelName(record);
  if (!name.ok()) {
    telemetry_->refusals.note(Refusal::kTunnelNotKept,
                              kNotKept + record.subdomain + ": " + name.error().text);
    return;
  }
  // A tunnel taken back is stored again under the name it had: the manager keeps a socket once.
  if (Status kept = manager_.storeDescriptor(name.value(), tunnel.control.native_handle())) {
    telemetry_->refusals.note(Refusal::kTunnelNotKept,
                              kNotKept + record.subdomain + ": " + kept->text);
    return;
  }
  // Reached only once the manager has accepted the descriptor, so a refused tunnel adds nothing to
  // kept(). The key is a bare address: forget() must run before the tunnel is destroyed, or a
  // later one at that address would inherit its name.
  names_[&tunnel] = name.value();
}

void StoredTunnels::keep(Tunnel& tunnel) {
  keep(tunnel,
       TunnelRecord{tunnel.subdomain, tokenDigest(tunnel.token), tunnel.peer, tunnel.source});
}

void StoredTunnels::remember(const Tunnel& tunnel, const TunnelRecord& record) {
  Result<std::string> name = storedTunnelName(record);
  // Without a name there is no entry: forget() then does nothing, and keepAgain() falls back to
  // keep(), which notes the refusal.
  if (name.ok()) names_[&tunnel] = name.value();
}

void StoredTunnels::keepAgain(const std::vector<std::shared_ptr<Tunnel>>& tunnels) {
  for (const std::shared_ptr<Tunnel>& tunnel : tunnels) {
    auto remembered = names_.find(tunnel.get());
    if (remembered == names_.end()) {
      keep(*tunnel);
      continue;
    }
    // A Status that tests true carries an error. The entry stays even then, so forget() still asks
    // for the removal.
    if (Status kept =
            manager_.storeDescriptor(remembered->second, tunnel->control.native_handle()))
      telemetry_->refusals.note(Refusal::kTunnelNotKept,
                                kNotKept + tunnel->subdomain + ": " + kept->text);
  }
}

void StoredTunnels::forget(const Tunnel& tunnel) {
  auto kept = names_.find(&tunnel);
  if (kept == names_.end()) return;
  manager_.removeStoredDescriptor(kept->second);
  names_.erase(kept);
}

std::vector<TakenTunnel> StoredTunnels::takeBack() {
  std::vector<TakenTunnel> taken;
  for (StoredDescriptor& d : manager_.storedDescriptors(kStoredTunnelPrefix)) {
    // Owns the descriptor from here on, so a rejected one cannot leak.
    UniqueFd descriptor(d.fd);
    Result<TunnelRecord> record = parseStoredTunnelName(d.name);
    std::string why;
    if (!isConnectedTcp(descriptor.get()))
      why = "not a connected TCP socket";
    else if (!record.ok())
      why = record.error().text;
    if (!why.empty()) {
      telemetry_->refusals.note(Refusal::kStoredTunnel, kDropped + d.name + " (" + why + ")");
      manager_.removeStoredDescriptor(d.name);
      continue;  // closed as it goes out of scope
    }
    taken.push_back(TakenTunnel{std::move(record.value()), std::move(descriptor)});
  }
  return taken;
}

}  // namespace gateway
