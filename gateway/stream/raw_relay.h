// The two-way raw relay of one public stream between the visitor's connection and the tunnel's
// data connection: what follows a switch of protocols (WebSocket, CONNECT).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "stream/public_connection.h"

namespace gateway {

// Sends `toData` (the request bytes already read) to the data side and `toPublic` to the public
// side, then relays both ways. The stream ends when the data side ends or either side fails; an
// end of the public side's sending alone does not end it, and is not passed on, because the
// client takes that for the end of the stream before its answer is back. The data side is
// closed on return; the visitor's socket is its owner's, who closes it after the relay, which
// also ends the request side's task if it still reads there. A stream that moves no byte either
// way for `idleLimit` is ended.
struct RawRelayEnd {
  RelayCounts counts;
  bool idle = false;  // ended for moving no byte
};
asio::awaitable<RawRelayEnd> relayRaw(std::shared_ptr<PublicConnection> visitor,
                                      asio::ip::tcp::socket dataSide, std::string toData,
                                      std::string toPublic, std::chrono::milliseconds idleLimit);

}  // namespace gateway
