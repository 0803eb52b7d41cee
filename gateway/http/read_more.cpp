/*
 * Appends what one read delivers to a string, through one template for both kinds of stream.
 */
#include "http/read_more.h"

#include "common/no_throw.h"

namespace gateway {

namespace {

template <typename Stream>
asio::awaitable<asio::error_code> readOnto(Stream& stream, std::string& into, size_t most) {
  const size_t old = into.size();
  into.resize(old + most);
  // The buffer points into the string's own storage, so the string must not be changed or
  // destroyed until the read completes.
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data() + old, most), kNoThrow);
  // With 100 bytes held, `most` 16384 and 300 read, the size goes to 16484 and then to 400.
  into.resize(old + n);
  co_return ec;
}

}  // namespace

asio::awaitable<asio::error_code> readMore(asio::ip::tcp::socket& socket, std::string& into,
                                           size_t most) {
  co_return co_await readOnto(socket, into, most);
}

asio::awaitable<asio::error_code> readMore(PublicStream& stream, std::string& into, size_t most) {
  co_return co_await readOnto(stream, into, most);
}

}  // namespace gateway
