// The tunnel clients' port: every connection opens with one line, REGISTER for a control
// connection or DATA for a stream's data connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "ports/services.h"

namespace gateway {

// Serves one accepted connection until it ends; closes it on every path, or hands it on: a data
// connection to the stream that waits for it, a control connection to its tunnel. Until its first
// line it holds a place among the gateway's handshakes, and is ended when room is needed and it
// is the oldest of the source that holds the most places. `peer` is where it comes from; the
// last parameter is unused: this port keeps no budget at accepting.
asio::awaitable<void> serveClientConnection(std::shared_ptr<const ClientPortServices> services,
                                            asio::ip::tcp::socket socket,
                                            asio::ip::tcp::endpoint peer, std::shared_ptr<void>);

}  // namespace gateway
