// The gateway's listeners: the addresses it binds and names, ports already taken, and the public
// connection budget at accepting.
#include <sys/socket.h>

#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

// A connection to the gateway's public side from a chosen loopback source address.
asio::awaitable<tcp::socket> dialFrom(std::string source, unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  // Binding before connecting fixes the source address the gateway sees, which lets one machine
  // play several visitors. Port 0 leaves the source port to the system.
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

// Whether the address accepts a connection and the gateway answers a REGISTER on it.
asio::awaitable<std::string> answerOn(std::string address) {
  Result<tcp::socket> socket = co_await connectTcp(address);
  // A failed connection returns its error text in place of an answer, so callers can compare one
  // string with the success prefix in both outcomes.
  if (!socket.ok()) co_return socket.error().text;
  co_await writeText(socket.value(), "REGISTER random\n");
  std::string answer = co_await readLineRaw(socket.value());
  // Eight characters are SUCCESS and its space. The name after them varies, since random was asked
  // for, and is cut off.
  co_return answer.substr(0, 8);
}

TEST_F(GatewayTest, APortInUseIsAClearError) {
  // The authorization page is one of the three listeners under test, so it is turned on before the
  // first gateway starts.
  options.browserAuthorization = true;
  start();
  // Each round gives the second gateway one port the first already holds and leaves its other
  // addresses on port 0, so only the listener under test can clash and the error must name that
  // one.
  for (int which = 0; which < 3; ++which) {
    gateway::Settings second = options;
    // The pointers lead into this round's copy, so writing through them leaves the first gateway's
    // options alone.
    std::string* address[] = {&second.controlAddress, &second.publicAddress, &second.webAddress};
    const int ports[] = {gateway->controlPort(), gateway->publicPort(), gateway->webPort()};
    *address[which] = "127.0.0.1:" + std::to_string(ports[which]);
    gateway::Gateway clash(context, second);
    Status started = clash.start();
    // A Status holds a value only on failure, so true here means that the start was refused.
    ASSERT_TRUE(started) << which;
    const char* names[] = {"tunnel clients", "public HTTP", "the authorization page"};
    EXPECT_NE(started->text.find(std::string("cannot listen for ") + names[which]),
              std::string::npos)
        << started->text;
    EXPECT_NE(started->text.find("in use"), std::string::npos) << started->text;
  }
}

TEST_F(GatewayTest, WithoutBrowserAuthorizationATakenPagePortIsNoObstacle) {
  start();
  gateway::Settings second = options;
  second.webAddress = "127.0.0.1:" + std::to_string(gateway->webPort());
  gateway::Gateway other(context, second);
  EXPECT_FALSE(other.start());
  // A port of -1 stands for no page listener, which listeningLine words as web off.
  EXPECT_EQ(other.webPort(), -1);
  EXPECT_NE(other.listeningLine().find(" web off"), std::string::npos) << other.listeningLine();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(
        "127.0.0.1:" + std::to_string(other.controlPort()), "REGISTER demo\n");
    EXPECT_EQ(demo.answer, "SUCCESS demo\n");
  }());
}

TEST_F(GatewayTest, ListensOnEveryAddressWhenAsked) {
  options.controlAddress = "0.0.0.0:0";
  options.publicAddress = "[::]:0";
  options.webAddress = "0.0.0.0:0";
  start();
  const std::string line = gateway->listeningLine();
  // The expected line is built after the start, because the ports are known only once the system
  // has picked them.
  const std::string expected = "listening: control 0.0.0.0:" +
                               std::to_string(gateway->controlPort()) + " public [::]:" +
                               std::to_string(gateway->publicPort()) + " web 0.0.0.0:" +
                               std::to_string(gateway->webPort()) + " domain localhost";
  EXPECT_EQ(line, expected);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await answerOn("127.0.0.1:" + std::to_string(gateway->controlPort())), "SUCCESS ");
    // The IPv6 wildcard takes IPv4 visitors too where the system maps them (its default).
    for (const char* host : {"[::1]", "127.0.0.1"}) {
      const std::string answer = co_await httpExchange(
          std::string(host) + ":" + std::to_string(gateway->publicPort()),
          "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
      // A 404 for a host without a tunnel is proof enough that the gateway itself took the
      // connection and answered.
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found") << host;
    }
  }());
}

TEST_F(GatewayTest, ASpecificAddressIsNamedAsBound) {
  options.controlAddress = "[::1]:0";
  start();
  // The trailing space makes the comparison cover the whole port number, not just its leading
  // digits.
  const std::string named = "listening: control [::1]:" + std::to_string(gateway->controlPort()) + " ";
  EXPECT_EQ(gateway->listeningLine().substr(0, named.size()), named);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await answerOn("[::1]:" + std::to_string(gateway->controlPort())), "SUCCESS ");
    // The listener is bound to the IPv6 loopback alone, so the same port over IPv4 must not yield
    // a registration.
    EXPECT_NE(co_await answerOn("127.0.0.1:" + std::to_string(gateway->controlPort())), "SUCCESS ");
  }());
}

TEST_F(GatewayTest, PublicConnectionsPastTheBudgetGet503AtOnceAndOneLogLine) {
  options.maxPublic = 3;
  options.maxPublicPerAddress = 2;
  options.headWait = std::chrono::seconds(60);  // the silent ones stay for the whole test
  start();
  // Capturing has to begin before the first refusal, or the line logged for it would be missing
  // from the counts at the end.
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    const unsigned short port = gateway->publicPort();
    // Keeps the idle sockets open; destroying one would free its place and upset the counts.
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
    // The gateway notices the close in its own time, so a visitor may still get a 503 at first. Up
    // to 200 tries, 10 ms apart, wait for the 404 that shows a connection was let in.
    for (int i = 0; i < 200 && statusLineOf(answer) != "HTTP/1.1 404 Not Found"; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      tcp::socket next = co_await dialFrom("127.0.0.3", port);
      co_await writeText(next, "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
      answer = co_await readToEnd(next);
    }
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  // Each bound refused at least five connections but may log only one line, so a flood does not
  // fill the log.
  EXPECT_EQ(countOf(log, "refused: public connections per address reached"), 1u) << log;
  EXPECT_EQ(countOf(log, "refused: public connection budget reached"), 1u) << log;
  EXPECT_NE(log.find("public connection from 127.0.0.1 refused"), std::string::npos) << log;
}

}  // namespace
