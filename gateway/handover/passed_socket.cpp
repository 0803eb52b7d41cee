#include "handover/passed_socket.h"

#include <sys/socket.h>

namespace gateway {

Result<asio::ip::tcp::socket> socketOfPassed(const asio::any_io_executor& executor,
                                             UniqueFd& descriptor) {
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  if (::getsockname(descriptor.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
    return Error{"not a socket"};
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return Error{"not a TCP socket"};
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                descriptor.get(), ec);
  if (ec) return Error{ec.message()};
  (void)descriptor.release();  // the socket owns it now
  return socket;
}

}  // namespace gateway
