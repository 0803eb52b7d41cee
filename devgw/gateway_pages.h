// The gateway's own pages on the public side, reached with the Host of the gateway's domain
// itself: the browser authorization page at /developer-tunnels/auth.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "gateway_state.h"

// Answers the request whose head is the first `headSize` bytes of `bytes` (the rest: the start
// of its body), then closes the connection.
asio::awaitable<void> serveGatewayPages(std::shared_ptr<GatewayState> gateway,
                                        asio::ip::tcp::socket& socket, std::string bytes,
                                        size_t headSize);
