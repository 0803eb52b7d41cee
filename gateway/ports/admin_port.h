// The admin listener's connections: one request each, GET /metrics answered with the gateway's
// metrics, GET /health with whether it is ready (200, or 503 and why not), anything else with
// 404; the health listener's the same with /health alone. Bounded like every listener: a budget
// of its own for its connections, the request head's size, and one time limit to read the head
// and answer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "ports/services.h"

namespace gateway {

// Admin connections at once; a scraper needs one, an operator with curl another.
inline constexpr size_t kMostAdminConnections = 8;
// Health connections at once, and from one address: a front checks each of its backends (three
// in the README's HAProxy) every half second, and a second front may do the same.
inline constexpr size_t kMostHealthConnections = 32;
inline constexpr size_t kMostHealthConnectionsPerAddress = 8;

// Reads one request within the settings' head wait, answers it and ends the connection, which it
// owns. `slot` holds the connection's place in its budget until then.
asio::awaitable<void> serveAdminConnection(std::shared_ptr<const AdminPortServices> services,
                                           asio::ip::tcp::socket socket,
                                           asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<void> slot);

}  // namespace gateway
