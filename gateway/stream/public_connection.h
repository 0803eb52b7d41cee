// A visitor's connection as the public side carries it: its stream (plain or TLS), the bytes it
// sent beyond the requests carried so far, and whose it is. One owner ends the stream; the tasks
// that relay it share the record, so that it stays alive until they have let go of it, whenever
// that is.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "stream/visitor_stream.h"

namespace gateway {

struct PublicConnection {
  explicit PublicConnection(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  explicit PublicConnection(VisitorStream s) : stream(std::move(s)) {}
  VisitorStream stream;
  std::string unread;
  asio::ip::address from;  // the visitor's address (behind a trusted front, the one it names)
  bool tlsAtFront = false;  // the trusted front it came through ended its TLS
  bool failed = false;      // its answer was cut off: its owner resets it instead of ending it
  bool handedOn = false;    // it went to the next process, which serves it now
};

// The bytes a stream relayed each way.
struct RelayCounts {
  uint64_t toData = 0;    // bytes of the request side, the first ones included
  uint64_t toPublic = 0;  // bytes of the answer side
};

}  // namespace gateway
