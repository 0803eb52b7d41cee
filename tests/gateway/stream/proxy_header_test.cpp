// The PROXY header of a trusted front: what it says, how much of the stream it is, and the
// visitor's address it gives every bound.
#include "stream/proxy_header.h"

#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

std::string version2(uint8_t command, uint8_t family, std::string addresses) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(0x20 | command);
  header += static_cast<char>(family);
  header += static_cast<char>(addresses.size() >> 8);
  header += static_cast<char>(addresses.size() & 0xff);
  return header + addresses;
}

TEST(ProxyHeader, EachVersionGivesTheVisitorAndItsOwnSize) {
  using S = ProxyHeader::State;
  const std::string ipv4 = version2(1, 0x11, std::string("\xc6\x12\x00\x07\xc6\x12\x00\x01\x15\xb3\x00\x50", 12));
  std::string ipv6Addresses(36, '\0');
  ipv6Addresses[0] = '\x20', ipv6Addresses[1] = '\x01', ipv6Addresses[2] = '\x0d', ipv6Addresses[3] = '\xb8';
  ipv6Addresses[15] = '\x09', ipv6Addresses[32] = '\x01', ipv6Addresses[33] = '\xbb';
  const std::string ipv6 = version2(1, 0x21, ipv6Addresses);
  const std::string withExtension = version2(1, 0x11, std::string("\xc6\x12\x00\x07\xc6\x12\x00\x01\x15\xb3\x00\x50" "\x04\x00\x01x", 16));
  struct Case {
    std::string bytes;
    S state;
    size_t size;
    std::string source;  // "" for none
  };
  const Case cases[] = {
      {"PROXY TCP4 198.18.0.7 198.18.0.1 5555 80\r\nGET / HTTP/1.1\r\n", S::kComplete, 42, "198.18.0.7:5555"},
      {"PROXY TCP6 2001:db8::9 2001:db8::1 443 8080\r\n", S::kComplete, 45, "[2001:db8::9]:443"},
      {"PROXY UNKNOWN\r\n", S::kComplete, 15, ""},
      {"PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", S::kComplete, 59, ""},
      {ipv4 + "GET", S::kComplete, 28, "198.18.0.7:5555"},
      {ipv6, S::kComplete, 52, "[2001:db8::9]:443"},
      {withExtension, S::kComplete, 32, "198.18.0.7:5555"},  // the extension is skipped
      {version2(0, 0x00, ""), S::kComplete, 16, ""},               // the front's own (LOCAL)
      // not yet whole
      {"PROXY TCP4 198.18.0.7 198.18.0.1 5555 80\r", S::kNeedMore, 0, ""},
      {"PRO", S::kNeedMore, 0, ""},
      {ipv4.substr(0, 20), S::kNeedMore, 0, ""},
      {ipv4.substr(0, 5), S::kNeedMore, 0, ""},
      // no valid header: the connection is closed
      {"GET / HTTP/1.1\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 5555\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 2001:db8::9 198.18.0.1 5555 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 65536 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 05 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7  198.18.0.1 5 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 5 80\n", S::kInvalid, 0, ""},
      // a bare line feed is refused even when a proper end follows, as when it came last
      {"PROXY UNKNOWN K KN$\nN\r\n", S::kInvalid, 0, ""},
      {"PROXY UNKNOWN K KN$\n", S::kInvalid, 0, ""},
      {"PROXY " + std::string(200, '1'), S::kInvalid, 0, ""},
      {version2(2, 0x11, std::string(12, '\0')), S::kInvalid, 0, ""},   // no such command
      {version2(1, 0x12, std::string(12, '\0')), S::kInvalid, 0, ""},   // UDP
      {version2(1, 0x11, std::string(11, '\0')), S::kInvalid, 0, ""},   // addresses cut short
      {version2(1, 0x11, std::string(600, '\0')), S::kInvalid, 0, ""},  // past the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ProxyHeader header = parseProxyHeader(c.bytes);
    EXPECT_EQ(header.state, c.state);
    EXPECT_EQ(header.size, c.size);
    EXPECT_EQ(header.source ? endpointText(*header.source) : "", c.source);
    // However it arrives, a whole header is never judged before its end.
    if (c.state == S::kComplete) {
      for (size_t cut = 1; cut < c.size; ++cut)
        EXPECT_EQ(parseProxyHeader(c.bytes.substr(0, cut)).state, S::kNeedMore) << "cut at " << cut;
    }
  }
}

// Behind a trusted front, the bound per address counts the visitors its headers name, and the
// request after the header is read as if it came alone.
TEST_F(GatewayTest, BehindATrustedFrontTheBoundsCountTheVisitors) {
  options.trustedProxies = {asio::ip::make_address("127.0.0.1")};
  options.maxPublicPerAddress = 1;
  start();
  run([&]() -> asio::awaitable<void> {
    const std::string fromA = "PROXY TCP4 198.18.0.7 198.18.0.1 5555 80\r\n";
    tcp::socket holding = co_await dial(publicSide());
    co_await writeText(holding, fromA);  // and then nothing: it holds its place
    co_await pause(std::chrono::milliseconds(50));
    const std::string sameVisitor =
        co_await httpExchange(publicSide(), fromA + "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(sameVisitor), "HTTP/1.1 503 Service Unavailable");
    // Another visitor, its header arriving in pieces and in one segment with its request.
    tcp::socket other = co_await dial(publicSide());
    const std::string request = "PROXY TCP4 198.18.0.8 198.18.0.1 5556 80\r\nGET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n";
    co_await writeText(other, request.substr(0, 9));
    co_await pause(std::chrono::milliseconds(20));
    co_await writeText(other, request.substr(9));
    EXPECT_EQ(statusLineOf(co_await readToEnd(other)), "HTTP/1.1 404 Not Found");
    // A front that sends no header is closed without an answer.
    EXPECT_EQ(co_await httpExchange(publicSide(), "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"), "");
  }());
}

// From anyone not trusted, a PROXY header is no request.
TEST_F(GatewayTest, AProxyHeaderFromAnUntrustedPeerIsNoRequest) {
  start();
  run([&]() -> asio::awaitable<void> {
    const std::string answer = co_await httpExchange(
        publicSide(), "PROXY TCP4 198.18.0.7 198.18.0.1 5555 80\r\nGET / HTTP/1.1\r\nHost: x.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 400 Bad Request");
  }());
}

}  // namespace
