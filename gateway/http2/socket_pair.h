// A connected pair of local stream sockets, each held as a tcp::socket so that the public side
// carries its end as any plain connection, and each holding at most 64 KiB in the system each
// way. The caller owns both ends and closes them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <utility>

namespace gateway {

// None when the system gives no pair (out of descriptors).
std::optional<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> makeSocketPair(
    const asio::any_io_executor& executor);

}  // namespace gateway
