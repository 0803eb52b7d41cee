// The two-way relay of one public stream between the public connection and the tunnel's data
// connection, once both are there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

struct RelayCounts {
  uint64_t toData = 0;    // bytes of the request side, the first ones included
  uint64_t toPublic = 0;  // bytes of the answer side
};

// Sends `toData` (the request bytes already read) to the data side and `toPublic` to the public
// side, then relays both ways. The stream ends when the data side ends or either side fails; an
// end of the public side's sending alone does not end it, and is not passed on, because the
// client takes that for the end of the stream before its answer is back. Both connections are
// closed on return.
asio::awaitable<RelayCounts> relayStream(asio::ip::tcp::socket publicSide,
                                         asio::ip::tcp::socket dataSide, std::string toData,
                                         std::string toPublic);
