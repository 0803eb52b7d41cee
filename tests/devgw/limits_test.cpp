// The gateway under a public that holds connections open, says too little or too much, or
// does not read: every such connection meets a bound, is told so, and the log stays short.
#include <sys/socket.h>

#include "gateway_fixture.h"

namespace {

// A connection to the gateway's public side from a chosen loopback source address.
asio::awaitable<tcp::socket> dialFrom(std::string source, unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(GatewayTest, PublicConnectionsPastTheBudgetGet503AtOnceAndOneLogLine) {
  options.maxPublic = 3;
  options.maxPublicPerAddress = 2;
  options.headWait = std::chrono::seconds(60);  // the silent ones stay for the whole test
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    const unsigned short port = gateway->publicPort();
    std::vector<tcp::socket> silent;
    silent.push_back(co_await dialFrom("127.0.0.1", port));
    silent.push_back(co_await dialFrom("127.0.0.1", port));
    for (int i = 0; i < 5; ++i) {  // the same address again: over its share
      tcp::socket over = co_await dialFrom("127.0.0.1", port);
      const std::string answer = co_await readToEnd(over);
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 503 Service Unavailable");
    }
    silent.push_back(co_await dialFrom("127.0.0.2", port));  // another address has room
    for (int i = 0; i < 5; ++i) {  // now the total is reached for every address
      tcp::socket over = co_await dialFrom("127.0.0.3", port);
      EXPECT_EQ(statusLineOf(co_await readToEnd(over)), "HTTP/1.1 503 Service Unavailable");
    }
    silent.front().close();  // a place comes free once the gateway sees the close
    std::string answer;
    for (int i = 0; i < 200 && statusLineOf(answer) != "HTTP/1.1 404 Not Found"; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      tcp::socket next = co_await dialFrom("127.0.0.3", port);
      co_await writeText(next, "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
      answer = co_await readToEnd(next);
    }
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "refused: public connections per address reached"), 1u) << log;
  EXPECT_EQ(countOf(log, "refused: public connection budget reached"), 1u) << log;
  EXPECT_NE(log.find("public connection from 127.0.0.1 refused"), std::string::npos) << log;
}

TEST_F(GatewayTest, ASlowHeadGetsThe408PageAtTheDeadline) {
  options.headWait = std::chrono::milliseconds(200);
  start();
  run([&]() -> asio::awaitable<void> {
    for (const std::string sent : {"GET / HTTP/1.1\r\nHost: demo.loc", ""}) {  // partial; nothing
      SCOPED_TRACE(sent);
      tcp::socket slow = co_await dial(publicSide());
      co_await writeText(slow, sent);
      const std::string answer = co_await readToEnd(slow);
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 408 Request Timeout");
      EXPECT_NE(answer.find("did not arrive in time"), std::string::npos);
    }
  }());
}

TEST_F(GatewayTest, TheClientPortsFirstLineIsBounded) {
  start();
  run([&]() -> asio::awaitable<void> {
    tcp::socket chatty = co_await dial(control());
    co_await writeText(chatty, "REGISTER " + std::string(5000, 'a'));  // no line feed yet
    EXPECT_EQ(co_await readToEnd(chatty), "ERROR first line too long\n");
    // A line just under the bound is still read as a line.
    Registered longName = co_await registerWith(control(), "REGISTER " + std::string(4000, 'a') + "\n");
    EXPECT_EQ(longName.answer, "ERROR subdomain is not a valid DNS label\n");
  }());
}

TEST_F(GatewayTest, SilentClientConnectionsMakeRoomForRealOnes) {
  options.maxHandshakes = 4;
  options.headWait = std::chrono::seconds(60);
  start();
  run([&]() -> asio::awaitable<void> {
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(co_await dial(control()));
    for (size_t i = 0; i < 3; ++i) {  // each real one ends the oldest silent connection
      const std::string name(1, static_cast<char>('a' + i));
      Registered real = co_await registerWith(control(), "REGISTER " + name + "\n");
      EXPECT_EQ(real.answer, "SUCCESS " + name + "\n");
      EXPECT_EQ(co_await readToEnd(silent[i]), "") << i;
      silent.push_back(co_await dial(control()));  // the room is full again
    }
  }());
}

TEST_F(GatewayTest, TunnelsPastTheirNumberAreRefused) {
  options.maxTunnels = 2;
  start();
  run([&]() -> asio::awaitable<void> {
    Registered a = co_await registerWith(control(), "REGISTER a\n");
    Registered b = co_await registerWith(control(), "REGISTER b\n");
    EXPECT_EQ(b.answer, "SUCCESS b\n");
    Registered c = co_await registerWith(control(), "REGISTER c\n");
    EXPECT_EQ(c.answer, "ERROR too many tunnels on this gateway\n");
    a.control.close();
    std::string again;
    for (int i = 0; i < 200 && again != "SUCCESS c\n"; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      again = (co_await registerWith(control(), "REGISTER c\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS c\n");
  }());
}

TEST_F(GatewayTest, RequestsPastTheTunnelsWaitingBoundGet503) {
  options.maxWaitingStreams = 2;
  options.dataWait = std::chrono::seconds(30);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    const std::string request = "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    std::vector<tcp::socket> waiting;
    for (int i = 0; i < 2; ++i) {
      waiting.push_back(co_await dial(publicSide()));
      co_await writeText(waiting.back(), request);
      EXPECT_TRUE(std::regex_match(co_await readLineRaw(tunnel.control), kStreamId));
    }
    const std::string over = co_await httpExchange(publicSide(), request);
    EXPECT_EQ(statusLineOf(over), "HTTP/1.1 503 Service Unavailable");
    tunnel.control.close();  // the waiting ones learn at once
    for (tcp::socket& w : waiting) EXPECT_EQ(statusLineOf(co_await readToEnd(w)), "HTTP/1.1 502 Bad Gateway");
  }());
}

TEST_F(GatewayTest, AClientThatStopsReadingLosesItsTunnel) {
  options.maxQueuedOpens = 8;
  options.maxWaitingStreams = 1000;
  options.dataWait = std::chrono::milliseconds(20);
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    tcp::socket deaf(co_await asio::this_coro::executor);
    deaf.open(tcp::v4());
    deaf.set_option(asio::socket_base::receive_buffer_size(4096));  // fills soon
    co_await deaf.async_connect({asio::ip::make_address("127.0.0.1"), gateway->controlPort()},
                                asio::use_awaitable);
    co_await writeText(deaf, "REGISTER demo\n");
    // The client reads nothing from here on, while visitors keep coming.
    std::string again;
    for (int i = 0; i < 5000 && again != "SUCCESS demo\n"; ++i) {
      {
        tcp::socket visitor = co_await dial(publicSide());
        co_await writeText(visitor, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
      }
      if (i % 100 == 99) again = (co_await registerWith(control(), "REGISTER demo\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS demo\n");  // the subdomain is free again
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "tunnel demo closed: its client stopped reading OPEN lines (8 queued)"), 1u)
      << log.substr(0, 2000);
}

}  // namespace
