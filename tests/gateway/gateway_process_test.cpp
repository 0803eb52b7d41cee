// The built gateway as an operator runs it: a termination signal ends every tunnel and the
// process with status 0; and a flood of silent connections and partial heads under a low
// open-file limit leaves a tunnel's requests served and the resident size small.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <iostream>
#include <regex>

#include "common/net.h"
#include "support/loopback.h"
#include "support/running_process.h"

namespace {

using namespace std::chrono_literals;

struct Ports {
  unsigned short control = 0, publicSide = 0;
};

// Starts the gateway on ports the system picks; the ports from its first log line.
Ports startGateway(RunningProcess& gateway) {
  Ports ports;
  if (!gateway.waitForErr("listening:", 10s)) return ports;
  std::smatch m;
  const std::string err = gateway.err();
  if (std::regex_search(err, m, std::regex("listening: control 127.0.0.1:(\\d+) public 127.0.0.1:(\\d+)"))) {
    ports.control = static_cast<unsigned short>(std::stoi(m[1].str()));
    ports.publicSide = static_cast<unsigned short>(std::stoi(m[2].str()));
  }
  return ports;
}

const std::vector<std::string> kArgs = {GATEWAY_BINARY, "-listen", "127.0.0.1:0", "-public",
                                        "127.0.0.1:0", "-web", "127.0.0.1:0"};

asio::awaitable<tcp::socket> dialFrom(std::string source, unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;  // a refused or reset connection is one of the outcomes under test
  co_return socket;
}

asio::awaitable<tcp::socket> registered(unsigned short port, std::string subdomain) {
  tcp::socket control = co_await dialFrom("127.0.0.1", port);
  co_await writeText(control, "REGISTER " + subdomain + "\n");
  EXPECT_EQ(co_await readLineRaw(control), "SUCCESS " + subdomain + "\n");
  co_return control;
}

TEST(GatewayProcess, ATerminationSignalEndsEveryTunnelAndExitsZero) {
  RunningProcess gateway(kArgs);
  const Ports ports = startGateway(gateway);
  ASSERT_NE(ports.control, 0) << gateway.err();
  asio::io_context context(1);
  runToCompletion(context, [&]() -> asio::awaitable<void> {
    tcp::socket a = co_await registered(ports.control, "a");
    tcp::socket b = co_await registered(ports.control, "b");
    ::kill(gateway.pid(), SIGTERM);
    EXPECT_EQ(co_await readToEnd(a), "");  // ended by the gateway, not by the test's limit
    EXPECT_EQ(co_await readToEnd(b), "");
  }());
  EXPECT_EQ(gateway.wait(10s), 0) << gateway.err();
  EXPECT_NE(gateway.err().find("stopping: 2 tunnels ended"), std::string::npos) << gateway.err();
}

// Answers every OPEN on the control connection with a small page.
asio::awaitable<void> serveOpens(tcp::socket& control, unsigned short port, size_t requestSize) {
  const std::regex open("OPEN ([0-9a-f]{32})\n");
  for (;;) {
    const std::string line = co_await readLineRaw(control);
    std::smatch id;
    if (!std::regex_match(line, id, open)) co_return;
    tcp::socket data = co_await dialFrom("127.0.0.1", port);
    co_await writeText(data, "DATA " + id[1].str() + "\n");
    (void)co_await readExactly(data, requestSize);
    co_await writeText(data, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    data.close();
  }
}

TEST(GatewayProcess, UnderAFloodWithFewDescriptorsATunnelIsStillServed) {
  RunningProcess gateway(kArgs, {.openFileLimit = 256});
  const Ports ports = startGateway(gateway);
  ASSERT_NE(ports.control, 0) << gateway.err();
  const size_t residentBefore = gateway.residentKiB();
  asio::io_context context(1);
  std::string answer;
  runToCompletion(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket control = co_await registered(ports.control, "demo");
        // The visitor reads to the end: it asks for the connection to end with the answer.
        const std::string request =
            "GET / HTTP/1.1\r\nHost: demo.localhost\r\nConnection: close\r\n\r\n";
        asio::co_spawn(context, serveOpens(control, ports.control, request.size()), asio::detached);
        auto served = [&](std::string from) -> asio::awaitable<std::string> {
          tcp::socket visitor = co_await dialFrom(from, ports.publicSide);
          co_await writeText(visitor, request);
          co_return co_await readToEnd(visitor);
        };
        const std::string partial = "GET / HTTP/1.1\r\nX: " + std::string(60000, 'a');
        std::vector<tcp::socket> flood;
        // One flooding address: past its share it is refused, and other visitors are served.
        for (int i = 0; i < 300; ++i) {
          flood.push_back(co_await dialFrom("127.0.1.1", ports.publicSide));
          if (i % 2 == 0) (void)co_await writeText(flood.back(), partial);
        }
        for (int i = 0; i < 300; ++i) flood.push_back(co_await dialFrom("127.0.1.1", ports.control));
        const std::string alongside = co_await served("127.0.4.1");
        EXPECT_EQ(alongside, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");

        // Many flooding addresses spend the whole budget: a visitor gets a 503 at once, never
        // a hang, and is served again as soon as the flood goes.
        for (int i = 0; i < 500; ++i) {
          flood.push_back(co_await dialFrom("127.0.2." + std::to_string(1 + i % 50), ports.publicSide));
          (void)co_await writeText(flood.back(), partial);
        }
        for (int i = 0; i < 1500; ++i)
          flood.push_back(co_await dialFrom("127.0.3." + std::to_string(1 + i % 50), ports.publicSide));
        const std::string during = co_await served("127.0.4.2");
        EXPECT_EQ(during.substr(0, 12), "HTTP/1.1 503") << during.substr(0, 200);
        std::cout << "resident during the flood: " << gateway.residentKiB() << " KiB, "
                  << gateway.openDescriptors() << " descriptors\n";
        flood.clear();
        for (int i = 0; i < 200 && answer.substr(0, 15) != "HTTP/1.1 200 OK"; ++i)
          answer = co_await served("127.0.4.3");
        control.close();
      }(),
      60s);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const size_t peak = gateway.highWaterKiB();
  std::cout << "resident before " << residentBefore << " KiB, peak " << peak << " KiB\n";
  if (!GATEWAY_SANITIZED) {  // the budget times 64 KiB heads, and some
    EXPECT_LT(peak, 64u * 1024) << "KiB";
  }
  const std::string err = gateway.err();
  EXPECT_EQ(countOf(err, "refused: public connection budget reached"), 1u) << err.substr(0, 3000);
  EXPECT_EQ(countOf(err, "without a first line while newer ones waited for room"), 1u);
}

}  // namespace
