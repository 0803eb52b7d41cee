// The new process's side of an upgrade in place: what it takes from the running gateway over
// the handover socket (its listeners, and its registered tunnels with their control
// connections), every record checked as outside input, and the taken tunnels' lives from then
// on under this process's own settings.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handover/packet_channel.h"
#include "ports/services.h"
#include "tunnels/tunnel_record.h"

namespace gateway {

struct TakenListener {
  std::string role;        // what it listens for, as the listener's error messages name it
  std::string configured;  // the address its options gave, "127.0.0.1:0" say
  std::string bound;       // the address it is bound to
  UniqueFd descriptor;
};

struct TakenTunnel {
  TunnelRecord record;
  UniqueFd control;
};

struct TakenOver {
  std::vector<TakenListener> listeners;
  std::vector<TakenTunnel> tunnels;
  uint64_t streamsNumbered = 0;
  std::string ticketKeys;  // empty: the previous process served no TLS
  std::string clusterNode;  // the node whose lease was handed; empty: not a node of a cluster
  int64_t clusterLease = 0;
};

// Receives until the running gateway's end mark. A tunnel whose record does not parse is
// answered kRejected with the reason, which the refusal log also gets, and the running gateway
// keeps it. Fails when the channel fails or carries what it must not.
asio::awaitable<Result<TakenOver>> receiveTakeOver(PacketChannel& channel, RefusalLog& refusals);

// Makes the taken tunnel one of this process's: it keeps its name and lives as a registered one,
// without SUCCESS again. One that this process's settings no longer admit (its token, a name
// now reserved for another token, the bounds) gets an ERROR line saying why, and the log says so.
// `origin` says in the log where it came from.
inline constexpr char kTakenOverOrigin[] = "taken over from the previous gateway";
inline constexpr char kTakenBackOrigin[] = "taken back from the service manager";
void adoptTunnel(const std::shared_ptr<const ClientPortServices>& services,
                 const asio::any_io_executor& executor, TakenTunnel taken,
                 const char* origin = kTakenOverOrigin);

// Passes a data connection for a stream this process never announced back to the previous
// process, with its DATA line's id and the bytes behind it; false when that process is gone or
// its socket has no room, and the connection stays the caller's.
bool passBack(PacketChannel& previous, asio::ip::tcp::socket& socket, const std::string& id,
              const std::string& early);

// Waits for the previous process to end (its end of the handover socket closes when it exits),
// then closes this one's, so that no data connection is passed back to nobody. Meanwhile it
// writes the OPEN lines that the previous process asks for on the tunnels this one took, takes
// the ready streams it hands, and gives `visitorHanded` each public connection it hands between
// two requests.
asio::awaitable<void> forgetWhenEnded(std::shared_ptr<const ClientPortServices> services,
                                      std::shared_ptr<PacketChannel> previous,
                                      std::function<void(Packet)> visitorHanded);

}  // namespace gateway
