// The client port in-process: registration answers, names freed with their tunnel, stream ids
// that pair once, and the bounds a connection meets before it says what it is.
#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

TEST_F(GatewayTest, RegistrationAnswers) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(demo.answer, "SUCCESS demo\n");
    Registered taken = co_await registerWith(control(), "REGISTER demo token=x\n");
    EXPECT_EQ(taken.answer, "ERROR subdomain taken\n");
    EXPECT_EQ(co_await readToEnd(taken.control), "");  // and the refusal ends the connection
    Registered upper = co_await registerWith(control(), "  REGISTER Test-App \r\n");
    EXPECT_EQ(upper.answer, "SUCCESS test-app\n");
    for (const char* bad : {"REGISTER bad_name\n", "REGISTER \n", "REGISTER -x\n"}) {
      Registered refused = co_await registerWith(control(), bad);
      EXPECT_EQ(refused.answer, "ERROR subdomain is not a valid DNS label\n") << bad;
    }
    Registered random = co_await registerWith(control(), "REGISTER random\n");
    EXPECT_TRUE(std::regex_match(random.answer, std::regex("SUCCESS [a-z]+-[a-z]+-[0-9a-f]{4}\n")))
        << random.answer;
    Registered nonsense = co_await registerWith(control(), "HELLO\n");
    EXPECT_EQ(nonsense.answer, "ERROR expected REGISTER or DATA\n");
  }());
}

TEST_F(GatewayTest, ASubdomainIsFreeAgainWhenItsTunnelCloses) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered first = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(first.answer, "SUCCESS demo\n");
    first.control.close();
    std::string again;
    for (int i = 0; i < 100 && again != "SUCCESS demo\n"; ++i) {  // the close travels first
      co_await pause(std::chrono::milliseconds(10));
      again = (co_await registerWith(control(), "REGISTER demo\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS demo\n");
  }());
}

TEST_F(GatewayTest, AStreamIdPairsOnceAndOnlyWithItsOwnId) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    std::smatch id;
    const std::string open = co_await readLineRaw(tunnel.control);
    EXPECT_TRUE(std::regex_match(open, id, kStreamId));

    for (std::string wrong : {std::string("DATA nope\n"), "DATA " + id[1].str() + "x\n",
                              "DATA " + id[1].str().substr(0, 31) + "\n"}) {
      tcp::socket intruder = co_await dial(control());
      co_await writeText(intruder, wrong);
      EXPECT_EQ(co_await readToEnd(intruder), "") << wrong;  // closed at once, nothing relayed
    }
    tcp::socket data = co_await dial(control());
    co_await writeText(data, "DATA " + id[1].str() + "\n");
    EXPECT_EQ(co_await readLineRaw(data), "GET / HTTP/1.1\r\n");
    tcp::socket second = co_await dial(control());
    co_await writeText(second, "DATA " + id[1].str() + "\n");
    EXPECT_EQ(co_await readToEnd(second), "");  // single use
    data.close();  // with no answer: the visitor is told so
    EXPECT_EQ(statusLineOf(co_await readToEnd(user)), "HTTP/1.1 502 Bad Gateway");
  }());
}

// A data connection's first line and the answer bytes right behind it, cut into two sends at
// every offset, as a network may deliver them: the line pairs, and not a byte behind it is lost.
TEST_F(GatewayTest, ADataLineCutAtAnyByteStillPairsAndKeepsWhatFollows) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (size_t cut = 1;; ++cut) {
      tcp::socket user = co_await dial(publicSide());
      co_await writeText(user, "GET / HTTP/1.1\r\nHost: demo.localhost\r\nConnection: close\r\n\r\n");
      std::smatch id;
      const std::string open = co_await readLineRaw(tunnel.control);
      EXPECT_TRUE(std::regex_match(open, id, kStreamId));
      const std::string sent = "DATA " + id[1].str() + "\n" + answer;
      if (cut >= sent.size()) break;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      tcp::socket data = co_await dial(control());
      co_await writeText(data, sent.substr(0, cut));
      co_await pause(std::chrono::milliseconds(2));  // the rest comes in a read of its own
      co_await writeText(data, sent.substr(cut));
      const std::string got = co_await readToEnd(user);
      EXPECT_EQ(statusLineOf(got), "HTTP/1.1 200 OK");
      EXPECT_EQ(got.substr(got.size() - 2), "ok");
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

// A connect flood from one host (127.0.0.2 here) makes room at its own cost: a client from
// another host that waited before it still gets to say what it is.
TEST_F(GatewayTest, AConnectFloodEndsItsOwnConnections) {
  options.maxHandshakes = 4;
  options.headWait = std::chrono::seconds(60);
  start();
  run([&]() -> asio::awaitable<void> {
    tcp::socket client = co_await dial(control());  // from 127.0.0.1, before the flood
    const auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint gatewayPort(asio::ip::make_address("127.0.0.1"), gateway->controlPort());
    std::vector<tcp::socket> flood;
    for (int i = 0; i < 20; ++i) {
      tcp::socket s(executor);
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
      co_await s.async_connect(gatewayPort, asio::use_awaitable);
      flood.push_back(std::move(s));
    }
    co_await pause(std::chrono::milliseconds(50));  // the gateway has taken them all
    co_await writeText(client, "REGISTER early\n");
    EXPECT_EQ(co_await readLineRaw(client), "SUCCESS early\n");
    // The oldest 17 of the flood were ended to make room for the rest of it.
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(co_await readToEnd(flood[i]), "") << i;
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

}  // namespace
