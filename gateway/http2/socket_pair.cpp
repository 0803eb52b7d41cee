#include "http2/socket_pair.h"

#include <sys/socket.h>

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr int kPairBuffer = 64 * 1024;  // what each end may hold in the system

}  // namespace

std::optional<std::pair<tcp::socket, tcp::socket>> makeSocketPair(
    const asio::any_io_executor& executor) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
    return std::nullopt;
  std::pair<tcp::socket, tcp::socket> pair{tcp::socket(executor), tcp::socket(executor)};
  asio::error_code ec;
  pair.first.assign(tcp::v4(), ends[0], ec);  // asio takes any stream socket as its own
  pair.second.assign(tcp::v4(), ends[1], ec);
  for (tcp::socket* end : {&pair.first, &pair.second})
    end->set_option(asio::socket_base::send_buffer_size(kPairBuffer), ec);
  return pair;
}

}  // namespace gateway
