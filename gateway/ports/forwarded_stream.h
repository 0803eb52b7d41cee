// A public request whose Host names a tunnel that another node of the cluster holds: its stream
// comes from that node over the node-to-node link, and is carried here like any other.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ports/services.h"
#include "tunnels/pending_stream.h"

namespace gateway {

// A public request's stream, opened here or on another node.
struct OpenedStream {
  std::string name;                       // "stream 7 demo", for the log
  std::weak_ptr<Tunnel> tunnel;           // whose it is; none when another node holds it
  std::shared_ptr<PendingStream> stream;  // its data connection is there
  // It was announced ahead of the request, so its client's connection to the local server may
  // have sat idle for a while (no longer than the ready age).
  bool wasReady = false;
};

struct StreamOpening {
  std::optional<OpenedStream> opened;
  std::string refusal;  // when not opened: the gateway's page to answer with (404, 503, 502)
};

// The opening from the node that holds the tunnel of `subdomain`, or its refusal page; nothing
// when no other node holds it (the tunnel is this node's, or nobody's). The services must have
// a cluster.
asio::awaitable<std::optional<StreamOpening>> openStreamElsewhere(
    std::shared_ptr<const PublicPortServices> services, std::string subdomain, std::string summary);

}  // namespace gateway
