// The public side under a domain of the operator's choice, and listeners on any address.
#include "gateway_fixture.h"

namespace {

struct DomainTest : GatewayTest {
  // Set in the constructor, so the domain is in place before the test body calls start().
  DomainTest() { options.domain = "tunnel.test"; }
};

TEST_F(DomainTest, HostsUnderTheDomainReachTheirTunnelAndNoOthers) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(tunnel.answer, "SUCCESS demo\n");
    // Letter case, a port and a trailing dot must not keep a host from matching.
    for (const char* host : {"demo.tunnel.test", "Demo.TUNNEL.test:80", "demo.tunnel.test."}) {
      SCOPED_TRACE(host);
      tcp::socket user = co_await dial(publicSide());
      co_await writeText(user, std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
      // The visitor's request makes the gateway send an OPEN line with a stream id. The test, as
      // the tunnel's client, dials the control address again and names that id in a DATA line,
      // which joins the new connection to the waiting visitor.
      const std::string open = co_await readLineRaw(tunnel.control);
      std::smatch id;
      EXPECT_TRUE(std::regex_match(open, id, kStreamId)) << open;
      tcp::socket data = co_await dial(control());
      co_await writeText(data, "DATA " + id[1].str() + "\nHTTP/1.1 204 No Content\r\n\r\n");
      EXPECT_EQ(co_await readLineRaw(data), "GET /x HTTP/1.1\r\n");
      data.close();
      // The answer is 23 characters and two CRLF pairs, 27 bytes. Reading exactly that many does
      // not depend on the connection being closed.
      EXPECT_EQ(co_await readExactly(user, 27), "HTTP/1.1 204 No Content\r\n\r\n");
    }
    // Each host misses in its own way: the default domain, more labels behind the domain, another
    // domain, a label too many in front, and a name nobody registered.
    for (const char* host : {"demo.localhost", "demo.tunnel.test.example", "demo.other.test",
                             "x.demo.tunnel.test", "nobody.tunnel.test"}) {
      SCOPED_TRACE(host);
      const std::string answer = co_await httpExchange(
          publicSide(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found");
      // The page names the configured domain and writes the angle brackets as HTML entities, so a
      // browser shows them as text.
      EXPECT_NE(answer.find("http://&lt;subdomain&gt;.tunnel.test/"), std::string::npos) << answer;
    }
  }());
  EXPECT_EQ(gateway->listeningLine().substr(gateway->listeningLine().rfind(' ') + 1), "tunnel.test");
}

// Whether the address accepts a connection and the gateway answers a REGISTER on it.
asio::awaitable<std::string> answerOn(std::string address) {
  Result<tcp::socket> socket = co_await connectTcp(address);
  // A failed connection yields its error text, which differs from "SUCCESS " and so serves the
  // negative check below.
  if (!socket.ok()) co_return socket.error().text;
  co_await writeText(socket.value(), "REGISTER random\n");
  std::string answer = co_await readLineRaw(socket.value());
  // The assigned name is not known ahead, so only the eight characters of "SUCCESS " are kept.
  co_return answer.substr(0, 8);
}

TEST_F(GatewayTest, ListensOnEveryAddressWhenAsked) {
  // Port 0 lets the system pick a free port, and the test asks the gateway for the one it got.
  options.controlAddress = "0.0.0.0:0";
  options.publicAddress = "[::]:0";
  options.webAddress = "0.0.0.0:0";
  start();
  const std::string line = gateway->listeningLine();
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
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found") << host;
    }
  }());
}

TEST_F(GatewayTest, ASpecificAddressIsNamedAsBound) {
  options.controlAddress = "[::1]:0";
  start();
  // The trailing space marks the end of the port, so a longer number with the same first digits
  // would not match.
  const std::string named = "listening: control [::1]:" + std::to_string(gateway->controlPort()) + " ";
  EXPECT_EQ(gateway->listeningLine().substr(0, named.size()), named);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await answerOn("[::1]:" + std::to_string(gateway->controlPort())), "SUCCESS ");
    // A listener bound to the IPv6 loopback address must not answer on the IPv4 one.
    EXPECT_NE(co_await answerOn("127.0.0.1:" + std::to_string(gateway->controlPort())), "SUCCESS ");
  }());
}

}  // namespace
