// The tunnel clients' side of the gateway: every connection opens with one line, REGISTER for a
// control connection or DATA for a stream's data connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "gateway_state.h"

// Serves one accepted connection until it ends; closes it on every path. Until its first line
// it holds a place among the gateway's handshakes, and is ended when it is the oldest there and
// room is needed. `peer` is where it comes from; the last parameter is unused: this side keeps
// no budget at accepting.
asio::awaitable<void> serveClientConnection(std::shared_ptr<GatewayState> gateway,
                                            asio::ip::tcp::socket socket,
                                            asio::ip::tcp::endpoint peer, std::shared_ptr<void>);
