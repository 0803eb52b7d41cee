// The tunnel clients' side of the gateway: every connection opens with one line, REGISTER for a
// control connection or DATA for a stream's data connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "gateway_state.h"

// Serves one accepted connection until it ends; closes it on every path. `slot` is its place in
// the budget of connections that have not yet said what they are, given back after the first line.
asio::awaitable<void> serveClientConnection(std::shared_ptr<GatewayState> gateway,
                                            asio::ip::tcp::socket socket,
                                            std::shared_ptr<void> slot);
