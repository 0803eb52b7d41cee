// One read from a connection onto the end of a buffer that is only as large as what arrived,
// for the readers that parse what they read.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "stream/visitor_stream.h"

namespace gateway {

// Reads what the socket has, at most `most` bytes, onto the end of `into`; the error of the read
// (also the clean end of the source), if any.
asio::awaitable<asio::error_code> readMore(asio::ip::tcp::socket& socket, std::string& into,
                                           size_t most);
asio::awaitable<asio::error_code> readMore(VisitorStream& stream, std::string& into, size_t most);

}  // namespace gateway
