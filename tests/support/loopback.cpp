/*
 * Small socket helpers for tests, each a thin layer over one kind of asio operation. The
 * coroutines pass kNoThrow and unpack an error code next to the result, so a failed accept, read
 * or write comes back as an unset optional, a shorter string or false.
 */
#include "support/loopback.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/no_throw.h"

tcp::acceptor listenLoopback(asio::io_context& context) {
  // Port 0 makes the system choose while binding, so the real number is known only from
  // local_endpoint(), which addressOf() reads.
  return tcp::acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

std::string addressOf(const tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

std::string closedAddress() {
  asio::io_context context;
  tcp::acceptor acceptor = listenLoopback(context);
  return addressOf(acceptor);  // closed again when the acceptor goes
}

std::string refusedText() { return asio::error_code(asio::error::connection_refused).message(); }

bool resetsCanReadAsAnEnd() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");  // only Wine's ntdll has it
#else
  return false;
#endif
}

asio::awaitable<std::optional<tcp::socket>> acceptOne(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

asio::awaitable<std::string> readToEnd(tcp::socket& socket) {
  std::string all;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    // Appended before ec is looked at, so bytes delivered before the end or a failure are kept.
    all.append(buf, n);
    if (ec) co_return all;
  }
}

asio::awaitable<std::string> readLineRaw(tcp::socket& socket) {
  std::string line;
  char c = 0;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), kNoThrow);
    // A result without a final line feed tells the caller that the connection ended first.
    if (ec || n == 0) co_return line;
    line += c;
    if (c == '\n') co_return line;
  }
}

// The coroutine owns `text`, so the buffer stays valid while the write is suspended.
asio::awaitable<bool> writeText(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kNoThrow);
  co_return !ec;
}

asio::awaitable<std::string> readExactly(tcp::socket& socket, size_t n) {
  std::string bytes(n, '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(bytes), kNoThrow);
  // Asking for 10 bytes and getting 4 returns 4, without 6 trailing zeros.
  bytes.resize(got);
  co_return bytes;
}
