// The node-to-node listener (-node-listen), which other nodes of the cluster reach: a proven
// OPEN asks this node for a stream of one of its tunnels, opened as for its own visitors, and a
// proven DATA hands it a data connection that landed on another node. Each connection carries
// one stream and is closed by the task that owns it. The dialling side is cluster/node_dial.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "ports/services.h"

namespace gateway {

// Serves a connection on the node-to-node listener; `slot` is its place in the budget.
asio::awaitable<void> serveNodeConnection(std::shared_ptr<const NodePortServices> services,
                                          asio::ip::tcp::socket socket,
                                          asio::ip::tcp::endpoint from, std::shared_ptr<void> slot);

}  // namespace gateway
