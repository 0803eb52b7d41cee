// The traffic inspector's loopback listener (-inspect-listen), for a gateway on the developer's
// own machine: one request per connection (an event stream runs on), every tunnel shown.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "core/settings.h"
#include "inspect/api.h"

namespace gateway {

inline constexpr size_t kMostInspectConnections = 32;  // a page and its event streams, a few tabs

// Serves one connection of -inspect-listen and closes it; budgeted on its own (`slot`).
asio::awaitable<void> serveInspectConnection(std::shared_ptr<InspectServices> inspector,
                                             std::shared_ptr<const Settings> settings,
                                             asio::ip::tcp::socket socket,
                                             asio::ip::tcp::endpoint from,
                                             std::shared_ptr<void> slot);

}  // namespace gateway
