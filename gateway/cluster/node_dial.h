// The dialling side of the node-to-node link: a connection to another node of the cluster,
// proven with the cluster's secret, that asks it for a stream of one of its tunnels (OPEN) or
// hands it a data connection that landed here (DATA). The listening side is ports/node_port.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"

namespace gateway {

// How this node speaks to the others.
struct NodeLink {
  std::string secret;                         // shared by every node; never logged
  std::chrono::milliseconds dataWait{10000};  // the longest a stream may take to be opened
};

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

// Connects to the node at `address`, proves itself with the link's secret and sends `command`
// ("OPEN <subdomain>" or "DATA <id>"); waits at most the link's data wait.
asio::awaitable<NodeAnswer> askNode(NodeLink link, std::string address, std::string command);

// One line of the link, read by either side: at most 4 KiB, its line feed included, and the
// bytes that came right behind it.
struct NodeLine {
  std::string line, rest;
};
asio::awaitable<Result<NodeLine>> readNodeLine(asio::ip::tcp::socket& socket);

}  // namespace gateway
