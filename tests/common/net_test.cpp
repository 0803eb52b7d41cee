/*
 * Checks address splitting, then dials listeners, closed ports and service names to pin down the
 * socket options and error texts of connectTcp(), and finally which address connectKnown() prefers
 * from one call to the next. An error text starts with the stage that failed: "resolve" with the
 * address as given, or "connect" with the address tried. Two tests depend on the machine and skip
 * themselves when it doesn't suit them.
 */
#include "common/net.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/loopback.h"

namespace {

TEST(SplitAddress, TakesThePortAfterTheLastColon) {
  struct Case {
    std::string address, host, port, error;
  };
  // A host that contains colons must stand in brackets, which are removed: "[::1]:8081" gives
  // "::1" and "8081", while "::1:8081" is refused. An empty host or an empty port is accepted as
  // long as the colon is there.
  const Case cases[] = {
      {"localhost:3000", "localhost", "3000", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:8081", "::1", "8081", ""},
      {":8081", "", "8081", ""},
      {"localhost:", "localhost", "", ""},
      {"localhost", "", "", "address localhost: missing port"},
      {"::1:8081", "", "", "address ::1:8081: too many colons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<HostPort> split = splitAddress(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(split.ok()) << split.error().text;
      EXPECT_EQ(split.value().host, c.host);
      EXPECT_EQ(split.value().port, c.port);
    } else {
      ASSERT_FALSE(split.ok());
      EXPECT_EQ(split.error().text, c.error);
    }
  }
}

TEST(ConnectTcp, ReturnsATunedConnection) {
  asio::io_context context;
  tcp::acceptor acceptor = listenLoopback(context);
  Result<tcp::socket> socket = runToCompletion(context, connectTcp(addressOf(acceptor)));
  ASSERT_TRUE(socket.ok()) << socket.error().text;
  // The options are read back from the connected socket. Both are normally off on a new TCP
  // socket, so finding them on shows that connectTcp() set them.
  tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  socket.value().get_option(noDelay);
  socket.value().get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
}

TEST(ConnectTcp, ARefusedConnectionNamesTheAddress) {
  asio::io_context context;
  const std::string address = closedAddress();
  Result<tcp::socket> socket = runToCompletion(context, connectTcp(address));
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "connect " + address + ": " + refusedText());
}

TEST(ConnectTcp, AnUnknownServiceFailsInResolution) {
  asio::io_context context;
  Result<tcp::socket> socket = runToCompletion(context, connectTcp("localhost:no-such-service"));
  ASSERT_FALSE(socket.ok());
  // rfind() with position 0 matches only at the start. The rest of the text is left open because
  // the resolver's message differs between systems.
  EXPECT_EQ(socket.error().text.rfind("resolve localhost:no-such-service: ", 0), 0u)
      << socket.error().text;
}

TEST(ConnectTcp, ServiceNamesResolveToTheirPorts) {
  asio::io_context context;
  // Nothing listens on port 7 (echo) here; the refusal shows the resolved port.
  Result<tcp::socket> socket = runToCompletion(context, connectTcp("127.0.0.1:echo"));
  if (socket.ok()) GTEST_SKIP() << "something listens on the echo port";
  EXPECT_EQ(socket.error().text, "connect 127.0.0.1:7: " + refusedText());
}

// A name whose addresses are ::1 and then 127.0.0.1, as Debian's localhost: CTest runs this again
// in a network namespace whose hosts file has one, and names it in TUNNEL_TWO_ADDRESS_NAME.
TEST(ConnectKnown, KeepsTheAddressThatAcceptedUntilItStopsAccepting) {
  const char* name = std::getenv("TUNNEL_TWO_ADDRESS_NAME");
  if (!name) GTEST_SKIP() << "needs a name with two addresses, in TUNNEL_TWO_ADDRESS_NAME";
  asio::io_context context;
  const auto order = tcp::resolver(context).resolve(name, "1");
  // The checks below prove something only if ::1 comes first in the resolved order, so any other
  // order stops the test here.
  ASSERT_EQ(order.size(), 2u);
  ASSERT_EQ(order.begin()->endpoint().address(), asio::ip::make_address("::1"));

  // Held by pointer so that the listener can be closed partway through the test. Its port is used
  // again for ::1, which lets one address string lead to either listener.
  auto v4 = std::make_unique<tcp::acceptor>(listenLoopback(context));
  const unsigned short port = v4->local_endpoint().port();
  const std::string address = std::string(name) + ":" + std::to_string(port);
  // Which of the two listeners the next connection reached.
  auto nextConnection = [&]() -> std::string {
    Result<tcp::socket> socket = runToCompletion(context, connectKnown(address));
    if (!socket.ok()) return socket.error().text;
    return socket.value().remote_endpoint().address().to_string();
  };
  EXPECT_EQ(nextConnection(), "127.0.0.1");  // after a refused attempt on ::1
  tcp::acceptor v6(context, tcp::endpoint(asio::ip::make_address("::1"), port));
  EXPECT_EQ(nextConnection(), "127.0.0.1") << "the address that accepted is tried first";
  v4.reset();
  EXPECT_EQ(nextConnection(), "::1") << "the name is resolved again once it stops accepting";
  EXPECT_EQ(nextConnection(), "::1");
}

}  // namespace
