// The node-to-node link: the listener that other nodes reach (-node-listen), where a proven
// OPEN asks this node for a stream of one of its tunnels and a proven DATA hands it a data
// connection that landed elsewhere; and the dialling side that asks another node for either.
// Each connection carries one stream and is closed by the task that owns it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "state/state.h"

namespace gateway {

// Serves a connection on the node-to-node listener; `slot` is its place in the budget.
asio::awaitable<void> serveNodeConnection(std::shared_ptr<State> state, asio::ip::tcp::socket socket,
                                          asio::ip::tcp::endpoint from, std::shared_ptr<void> slot);

// A stream that another node accepted: its connection, and what came behind the acceptance.
struct NodeStream {
  asio::ip::tcp::socket socket;
  std::string early;
};

// What another node answered: the stream, or why not (a status for the visitor's page, and the
// reason).
struct NodeAnswer {
  std::optional<NodeStream> stream;
  int status = 502;
  std::string reason;
};

// Connects to the node at `address`, proves itself with the cluster's secret and sends
// `command` ("OPEN <subdomain>" or "DATA <id>"); waits at most the settings' data wait.
asio::awaitable<NodeAnswer> askNode(std::shared_ptr<State> state, std::string address,
                                    std::string command);

// Passes a data connection that names a stream of another node on to that node, and relays it
// there; `early` came behind its DATA line.
asio::awaitable<void> passDataConnection(std::shared_ptr<State> state, asio::ip::tcp::socket data,
                                         std::string id, std::string address, std::string early,
                                         std::string peer);

}  // namespace gateway
