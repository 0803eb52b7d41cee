// Loopback fixtures for network tests: listeners on ports the system picks, and a way to run a
// coroutine to completion on a test's io_context with a bound on time.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

using asio::ip::tcp;

// A listener on 127.0.0.1 and a port the system picks.
tcp::acceptor listenLoopback(asio::io_context& context);
// "127.0.0.1:<port>" of a listener.
std::string addressOf(const tcp::acceptor& acceptor);
// An address on which nothing listens (a port that was just free).
std::string closedAddress();
// The platform's text for a refused connection ("Connection refused" on Linux).
std::string refusedText();
// Whether a peer's reset can reach a reader as a clean end. Wine's socket server reads a
// connection's pending error for itself when it wakes first, and the program's read then
// finds only the end; Windows and Linux report the reset.
bool resetsCanReadAsAnEnd();

// Accepts one connection; an unset socket on failure.
asio::awaitable<std::optional<tcp::socket>> acceptOne(tcp::acceptor& acceptor);
// Reads until the peer ends its side or the connection fails; returns everything read.
asio::awaitable<std::string> readToEnd(tcp::socket& socket);
// Reads one line (up to and including the line feed), byte by byte so nothing past it is taken.
asio::awaitable<std::string> readLineRaw(tcp::socket& socket);
// Writes all bytes; false on failure.
asio::awaitable<bool> writeText(tcp::socket& socket, std::string text);

// Runs the coroutine and everything it starts until it finishes, and returns its result. When
// the limit passes first the test fails with an exception.
template <typename T>
T runToCompletion(asio::io_context& context, asio::awaitable<T> task,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool finished = false;
  auto store = [&result](asio::awaitable<T> t) -> asio::awaitable<void> {
    result.emplace(co_await std::move(t));
  };
  context.restart();
  asio::co_spawn(context, store(std::move(task)), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline)
    context.run_one_until(deadline);
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("timed out after " + std::to_string(limit.count()) + " s");
  return std::move(*result);
}

inline void runToCompletion(asio::io_context& context, asio::awaitable<void> task,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)runToCompletion<bool>(context, wrapped(std::move(task)), limit);
}

// Reads exactly `n` bytes, or fewer when the connection ends first.
asio::awaitable<std::string> readExactly(tcp::socket& socket, size_t n);
