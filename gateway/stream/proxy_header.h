// The PROXY protocol header (versions 1 and 2) that a trusted front (HAProxy, nginx) sends at
// the start of each connection it passes on: where the visitor's connection really comes from,
// for every bound and log line. Read only from fronts named by -trusted-proxy: from anyone else
// the header would be a lie anyone can tell.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace gateway {

struct ProxyHeader {
  enum class State { kNeedMore, kInvalid, kComplete };
  State state = State::kNeedMore;
  size_t size = 0;  // when complete: the header's bytes, none of the stream after it
  // When complete: the visitor's address; none for a front's own connection (version 2 LOCAL,
  // version 1 UNKNOWN), which stands for itself.
  std::optional<asio::ip::tcp::endpoint> source;
  // When complete: the visitor reached the front over TLS, which the front ended (version 2's
  // SSL extension says so).
  bool overTls = false;
};

// The largest header taken: a version 1 line is at most 107 bytes; a version 2 header may carry
// extensions (TLVs), which are skipped.
inline constexpr size_t kMaxProxyHeader = 536;

// Whom an accepted connection is from: its peer, or the visitor a trusted front's PROXY header
// names.
struct ConnectionOrigin {
  asio::ip::tcp::endpoint endpoint;
  bool tlsAtFront = false;  // the visitor reached that front over TLS, which the front ended
  // A kept-alive connection that the previous process handed over between two requests: its
  // next request is not its first.
  bool handedOver = false;
};

// Judges the bytes at the start of a connection.
ProxyHeader parseProxyHeader(std::string_view bytes);

// Reads the header from a connection of a trusted front within `limit`, not a byte beyond it:
// the stream after it is left in the socket for the reader of requests. The visitor and how it
// came, or `front` itself for the front's own connection; an error for a connection without a
// valid header, or that sent none in time.
asio::awaitable<Result<ConnectionOrigin>> readProxyHeader(asio::ip::tcp::socket& socket,
                                                          asio::ip::tcp::endpoint front,
                                                          std::chrono::milliseconds limit);

}  // namespace gateway
