// A TCP connection's descriptor passed from one gateway process to the next: the receiver
// makes a socket of it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.h"
#include "handover/unique_fd.h"

namespace gateway {

// The socket of a received descriptor, which it owns from then on; fails, leaving the
// descriptor to its owner, when it is no TCP socket.
Result<asio::ip::tcp::socket> socketOfPassed(const asio::any_io_executor& executor,
                                             UniqueFd& descriptor);

}  // namespace gateway
