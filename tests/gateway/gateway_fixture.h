// The gateway in-process on ephemeral loopback ports, with helpers that play tunnel clients and
// public clients over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <regex>

#include "common/net.h"
#include "common/no_throw.h"
#include "gateway.h"
#include "support/loopback.h"


struct GatewayTest : testing::Test {
  asio::io_context context{1};
  gateway::Settings options;
  std::unique_ptr<gateway::Gateway> gateway;

  GatewayTest() {
    options.controlAddress = options.publicAddress = options.webAddress = "127.0.0.1:0";
    options.dataWait = std::chrono::milliseconds(300);
    // The scripted clients here take OPEN lines one at a time, when a test wants a stream; the
    // tests of ready streams turn them on with a client that answers every OPEN at once, as
    // real clients do.
    options.readyStreams = 0;
    // The tests here compare the bytes at the data side with the visitor's; the fields the
    // gateway adds have tests of their own, which turn them on.
    options.forwardedHeaders = false;
  }
  void start() {
    gateway = std::make_unique<gateway::Gateway>(context, options);
    Status started = gateway->start();
    ASSERT_FALSE(started) << started->text;
  }
  std::string control() const { return "127.0.0.1:" + std::to_string(gateway->controlPort()); }
  std::string publicSide() const { return "127.0.0.1:" + std::to_string(gateway->publicPort()); }
  std::string web() const { return "127.0.0.1:" + std::to_string(gateway->webPort()); }
  void run(asio::awaitable<void> task) { runToCompletion(context, std::move(task)); }
};

inline asio::awaitable<tcp::socket> dial(std::string address) {
  Result<tcp::socket> socket = co_await connectTcp(address);
  if (!socket.ok()) throw std::runtime_error(socket.error().text);
  co_return std::move(socket.value());
}

// A control connection that sent `line` and read the first answer line.
struct Registered {
  tcp::socket control;
  std::string answer;
};
inline asio::awaitable<Registered> registerWith(std::string address, std::string line) {
  tcp::socket control = co_await dial(address);
  co_await writeText(control, line);
  std::string answer = co_await readLineRaw(control);
  co_return Registered{std::move(control), std::move(answer)};
}

// The same from a chosen loopback source address, such as 127.0.0.2.
inline asio::awaitable<Registered> registerFrom(std::string source, unsigned short port,
                                                std::string line) {
  tcp::socket control(co_await asio::this_coro::executor);
  control.open(tcp::v4());
  control.bind({asio::ip::make_address(source), 0});
  co_await control.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await writeText(control, line);
  std::string answer = co_await readLineRaw(control);
  co_return Registered{std::move(control), std::move(answer)};
}

inline asio::awaitable<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  (void)co_await timer.async_wait(kNoThrow);
}

// An HTTP exchange with one connection: the whole answer until the gateway closes.
inline asio::awaitable<std::string> httpExchange(std::string address, std::string request) {
  tcp::socket socket = co_await dial(address);
  co_await writeText(socket, request);
  co_return co_await readToEnd(socket);
}

inline std::string statusLineOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// How often `part` occurs in `text` (a log, say).
inline size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

inline const std::regex kStreamId("OPEN ([0-9a-f]{32})\n");


// Plays the tunnel client for the next stream announced on `control`: its data connection to
// `address`, DATA line sent.
inline asio::awaitable<tcp::socket> takeStream(tcp::socket& control, std::string address) {
  const std::string open = co_await readLineRaw(control);
  std::smatch id;
  EXPECT_TRUE(std::regex_match(open, id, kStreamId)) << open;
  tcp::socket data = co_await dial(address);
  co_await writeText(data, "DATA " + id[1].str() + "\n");
  co_return data;
}
