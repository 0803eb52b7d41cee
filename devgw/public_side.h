// The public HTTP side: each request head names a tunnel by its Host header; the
// gateway announces the stream to that tunnel and relays it once the data connection is there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "gateway_state.h"

// Serves one accepted public connection until its stream ends; closes it on every path. `slot`
// is its place in the public connection budget, held to the end; `peer` is unused here.
asio::awaitable<void> servePublicConnection(std::shared_ptr<GatewayState> gateway,
                                            asio::ip::tcp::socket socket, asio::ip::tcp::endpoint,
                                            std::shared_ptr<void> slot);
