// A client's data connection that landed on this node for a stream that another node announced
// (a front spread the client's connections over the nodes): passed on to that node over the
// node-to-node link, then relayed. Few are on their way at once, and a caller that leaves ends
// its own at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "ports/services.h"

namespace gateway {

// Passes `data` from the client at `from` on to the node at `address`, which announced the
// stream `id`; `early` came behind its DATA line. Until that node accepts it, the connection
// holds a place among the pass-ons on their way, and gives it up, closed, when room is needed
// and it is the oldest of the source holding the most. Closes both connections on every path.
asio::awaitable<void> passDataConnection(std::shared_ptr<const ClientPortServices> services,
                                         asio::ip::tcp::socket data, std::string id,
                                         std::string address, std::string early,
                                         asio::ip::tcp::endpoint from);

}  // namespace gateway
