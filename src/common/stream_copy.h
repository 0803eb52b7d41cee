// Relaying one direction of a stream between two sockets, as bytes arrive. Shared by the
// tunnel client's relay and the gateway's. A direction holds a copy chunk or a
// splice pipe only while bytes flow, so an idle stream holds neither.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <limits>

#include "common/error.h"

// How a copy ended: no error for a clean end of the source; else the error, and which side
// failed.
struct CopyEnd {
  Status error;
  bool writeFailed = false;
};

inline constexpr uint64_t kNoCopyLimit = std::numeric_limits<uint64_t>::max();

// Copies from `from` to `to` until `from` ends, `limit` bytes have been copied or a read or
// write fails; `moved` grows by the bytes written. Not a byte beyond `limit` is read from
// `from`, so what follows stays there for its next reader. A clean return (no error) with fewer
// than `limit` bytes moved means that `from` ended. Both sockets must stay open or be closed by
// their owner, which makes the copy end with an error.
asio::awaitable<CopyEnd> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                    uint64_t& moved, uint64_t limit = kNoCopyLimit);
