// Two connections joined byte for byte until both directions end: what a node does with a
// stream it carries for another node. An end (FIN) is passed on as an end, a failure as a reset,
// so neither side takes a cut-off stream for a whole one. Both sockets are closed on return.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

namespace gateway {

struct SpliceCounts {
  uint64_t aToB = 0, bToA = 0;
};

// Writes `toB` to b and `toA` to a first (bytes that came behind a handshake line), then relays.
asio::awaitable<SpliceCounts> splice(asio::ip::tcp::socket a, asio::ip::tcp::socket b,
                                     std::string toA, std::string toB);

}  // namespace gateway
