// Relaying one direction of a stream between two sockets, as bytes arrive. Shared by the
// tunnel client's relay and the development gateway's. A direction holds a copy chunk or a
// splice pipe only while bytes flow, so an idle stream holds neither.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>

#include "common/error.h"

// How a copy ended: no error for a clean end of the source; else the error, and which side
// failed.
struct CopyEnd {
  Status error;
  bool writeFailed = false;
};

// Copies from `from` to `to` until `from` ends or a read or write fails; `moved` grows by the
// bytes written. Both sockets must stay open or be closed by their owner, which makes the copy
// end with an error.
asio::awaitable<CopyEnd> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                    uint64_t& moved);
