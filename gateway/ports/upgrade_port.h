// The running gateway's side of an upgrade in place: the handover socket (-handover PATH),
// where the upgrade command asks it to start a new binary; one upgrade at a time, asked by its
// own user only. It starts the new process as its child, hands it its listeners and registered
// tunnels, and answers the command. On every failure it goes on serving all it served.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handover/packet_channel.h"
#include "ports/services.h"

namespace gateway {

// How long the new process may take from its start until it serves.
inline constexpr std::chrono::seconds kTakeOverWait{20};

// A listener as the new process matches it: by what it listens for and its address.
struct HandedListener {
  std::string role;
  std::string configured;
  std::string bound;
  int descriptor = -1;  // stays this process's
};

struct UpgradePortServices {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Telemetry> telemetry;  // its refusals
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ReadyStreams> ready;
  std::function<std::vector<HandedListener>()> listeners;
  std::function<uint64_t()> streamsNumbered;  // what the log's stream numbers go on from
  std::function<std::string()> ticketKeys;    // TicketKeys::exported(); empty without TLS
  // On a node of a cluster, the lease the new process is to renew (none while the node holds
  // none, and then the upgrade fails); empty elsewhere.
  std::function<std::optional<int64_t>()> clusterLease;
  // false stops accepting on every listener (connections wait in the kernel's queue); true
  // starts again.
  std::function<void(bool)> accepting;
  // The new process serves: this one closes its listeners, hands it the visitors' connections
  // between requests over `next`, and drains. The channel stays open for data connections that
  // the new process passes back.
  std::function<void(pid_t, std::shared_ptr<PacketChannel> next)> handedOver;
  // The process this one took over from, while it drains; null otherwise.
  std::function<std::shared_ptr<PacketChannel>()> previous;
};

// Accepts the upgrade command's connections until the listener is closed.
asio::awaitable<void> upgradeAcceptLoop(std::shared_ptr<const UpgradePortServices> services,
                                        std::shared_ptr<asio::local::stream_protocol::acceptor>
                                            acceptor);

// Takes the data connections that the new process passes back over `channel` for streams this
// one announced, until the channel ends; one naming no waiting stream is closed.
asio::awaitable<void> takePassedBack(std::shared_ptr<const UpgradePortServices> services,
                                     std::shared_ptr<PacketChannel> channel);

}  // namespace gateway
