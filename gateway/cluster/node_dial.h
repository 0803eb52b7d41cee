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
  // Nodes share a LAN: one that does not accept, or answer a DATA, within a couple of seconds
  // is down, and a caller waiting for it waits for nothing.
  std::chrono::milliseconds roundTripWait{2000};
};

// A stream that another node accepted: its connection, and what came behind the acceptance.
struct NodeStream {
  asio::ip::tcp::socket socket;
  std::string early;
};

// What another node answered: the stream, or why not (a status for the visitor's page, 404,
// 503 or 502, and the reason, safe to log and show).
struct NodeAnswer {
  std::optional<NodeStream> stream;
  int status = 502;
  std::string reason;
};

// Connects to the node at `address`, proves itself with the link's secret and sends `command`
// ("OPEN <subdomain>" or "DATA <id>"); waits at most the link's data wait for the answer.
asio::awaitable<NodeAnswer> askNode(NodeLink link, std::string address, std::string command);

// What another node answered on a connection that the caller owns.
struct NodeReply {
  bool accepted = false;
  std::string early;  // accepted: what came behind the acceptance
  int status = 502;   // not accepted: as in NodeAnswer
  std::string reason;
};

// askNode over `socket`, which the caller opened (any protocol) and closes: closing it ends the
// call at once, wherever it is. An address given by name is first connected by connectTcp,
// which a close cannot end; the link's round-trip wait bounds it. The answer is awaited at most
// `answerWait` from the connection.
asio::awaitable<NodeReply> askNodeOver(asio::ip::tcp::socket& socket, NodeLink link,
                                       std::string address, std::string command,
                                       std::chrono::milliseconds answerWait);

// One line of the link, read by either side: at most 4 KiB, its line feed included, and the
// bytes that came right behind it.
struct NodeLine {
  std::string line, rest;
};
asio::awaitable<Result<NodeLine>> readNodeLine(asio::ip::tcp::socket& socket);

}  // namespace gateway
