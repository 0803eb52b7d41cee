// The authorization page's own port (-web), for clients whose gateway runs on their own
// machine: one request per connection, answered by the gateway's pages whatever its Host.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "auth/page_request.h"

namespace gateway {

// Serves one connection of -web and closes it; budgeted like a public connection (`slot`).
asio::awaitable<void> serveWebPageConnection(PageServices services, asio::ip::tcp::socket socket,
                                             asio::ip::tcp::endpoint, std::shared_ptr<void> slot);

}  // namespace gateway
