/*
 * Each overload grows the caller's string by `most` bytes, reads once into the new tail, and cuts
 * the string back to what arrived.
 */
#include "stream/read_more.h"

#include "common/no_throw.h"

namespace gateway {

asio::awaitable<asio::error_code> readMore(asio::ip::tcp::socket& socket, std::string& into,
                                           size_t most) {
  const size_t old = into.size();
  into.resize(old + most);
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(into.data() + old, most), kNoThrow);
  // A failed read gives n = 0, so `into` gets its old length back.
  into.resize(old + n);
  co_return ec;
}

asio::awaitable<asio::error_code> readMore(VisitorStream& stream, std::string& into, size_t most) {
  const size_t old = into.size();
  into.resize(old + most);
  auto [ec, n] = co_await stream.readSome(asio::buffer(into.data() + old, most));
  into.resize(old + n);
  co_return ec;
}

}  // namespace gateway
