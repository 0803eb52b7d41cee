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
      // version 1 addresses by its grammar: TCP4 dotted quads only, TCP6 IPv6 only, no zone,
      // nothing after a NUL
      {"PROXY TCP4 198.18.0.7 2001:db8::1 5555 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP6 2001:db8::9 198.18.0.1 443 8080\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP6 198.18.0.7 2001:db8::1 443 8080\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP6 ::ffff:198.18.0.7 ::1 443 8080\r\n", S::kComplete, 43,
       "[::ffff:198.18.0.7]:443"},
      {"PROXY TCP6 fe80::1%eth0 2001:db8::1 443 8080\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP6 2001:db8::9 fe80::1%1 443 8080\r\n", S::kInvalid, 0, ""},
      {std::string("PROXY TCP4 198.18.0.7\0x 198.18.0.1 5555 80\r\n", 45), S::kInvalid, 0, ""},
      {std::string("PROXY TCP4 198.18.0.7 198.18.0.1\0 5555 80\r\n", 44), S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.07 198.18.0.1 5555 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.256 198.18.0.1 5555 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.7 198.18.0.1 5555 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 +5555 80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 5555 -80\r\n", S::kInvalid, 0, ""},
      {"PROXY TCP4 198.18.0.7 198.18.0.1 0 65535\r\n", S::kComplete, 42, "198.18.0.7:0"},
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

std::string extension(uint8_t type, std::string value) {
  std::string bytes(1, static_cast<char>(type));
  bytes += static_cast<char>(value.size() >> 8);
  bytes += static_cast<char>(value.size() & 0xff);
  return bytes + value;
}

// The SSL extension: the client byte, four bytes of verify result, then its own extensions.
std::string sslExtension(uint8_t client, std::string inner = extension(0x21, "TLSv1.3")) {
  return extension(0x20, std::string(1, static_cast<char>(client)) + std::string(4, '\0') + inner);
}

// A trusted front that ended the visitor's TLS says so in the SSL extension of its version 2
// header, by the client byte's first bit; the other extensions are only looked over, and a
// header whose extensions do not fit it exactly is refused.
TEST(ProxyHeader, TheSslExtensionSaysTheVisitorCameOverTls) {
  using S = ProxyHeader::State;
  const std::string ipv4("\xc6\x12\x00\x07\xc6\x12\x00\x01\x15\xb3\x01\xbb", 12);
  const std::string ipv6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0') +
                           std::string(16, '\x01') + std::string("\x01\xbb\x01\xbb", 4);
  const std::string alpn = extension(0x01, "http/1.1");
  const std::string authority = extension(0x02, "app.tunnel.test");
  struct Case {
    std::string note;
    std::string header;
    S state;
    bool overTls;
  };
  const Case cases[] = {
      {"no extension", version2(1, 0x11, ipv4), S::kComplete, false},
      {"TLS", version2(1, 0x11, ipv4 + sslExtension(0x01)), S::kComplete, true},
      {"TLS, a client certificate", version2(1, 0x11, ipv4 + sslExtension(0x07)), S::kComplete,
       true},
      {"TLS over IPv6, among others",
       version2(1, 0x21, ipv6 + alpn + sslExtension(0x01) + authority), S::kComplete, true},
      {"the SSL extension without its bit: not over TLS",
       version2(1, 0x11, ipv4 + sslExtension(0x06)), S::kComplete, false},
      {"SSL, no inner extensions", version2(1, 0x11, ipv4 + sslExtension(0x01, "")), S::kComplete,
       true},
      {"other extensions only", version2(1, 0x11, ipv4 + alpn + extension(0x04, "")), S::kComplete,
       false},
      // the front's own connection: nothing after its header is looked at
      {"LOCAL", version2(0, 0x11, ipv4 + "\x20\xff"), S::kComplete, false},
      // refused: extensions that do not fit the header
      {"an extension cut in its type and length", version2(1, 0x11, ipv4 + "\x20\x00"), S::kInvalid,
       false},
      {"an extension longer than the header",
       version2(1, 0x11, ipv4 + extension(0x04, "ab").substr(0, 4)), S::kInvalid, false},
      {"an SSL extension cut before its verify result",
       version2(1, 0x11, ipv4 + extension(0x20, std::string("\x01\x00\x00", 3))), S::kInvalid,
       false},
      {"an inner extension longer than the SSL one",
       version2(1, 0x11, ipv4 + extension(0x20, std::string("\x01\0\0\0\0\x21\x00\x09TLS", 11))),
       S::kInvalid, false},
      {"an inner extension cut in its length",
       version2(1, 0x11, ipv4 + extension(0x20, std::string("\x01\0\0\0\0\x21\x00", 7))),
       S::kInvalid, false},
      {"TLS, then an extension cut short", version2(1, 0x11, ipv4 + sslExtension(0x01) + "\x04"),
       S::kInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const ProxyHeader header = parseProxyHeader(c.header + "GET / HTTP/1.1\r\n");
    EXPECT_EQ(header.state, c.state);
    EXPECT_EQ(header.overTls, c.overTls);
    if (c.state == S::kComplete) {
      EXPECT_EQ(header.size, c.header.size());
    }
    for (size_t cut = 1; cut < c.header.size(); ++cut)
      EXPECT_EQ(parseProxyHeader(c.header.substr(0, cut)).state, S::kNeedMore) << "cut at " << cut;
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

// The scheme the local server is told comes from the trusted front: https for a visitor whose
// TLS the front ended, as its SSL extension says, http for one without, and never what the
// visitor's own fields claim. The header comes in pieces, the last with the request.
TEST_F(GatewayTest, BehindATrustedFrontThatEndedTlsTheLocalServerIsToldHttps) {
  options.trustedProxies = {asio::ip::make_address("127.0.0.1")};
  options.forwardedHeaders = true;
  start();
  const std::string ipv4("\xc6\x12\x00\x07\xc6\x12\x00\x01\x15\xb3\x01\xbb", 12);
  struct Case {
    std::string header;
    std::string forwarded;
  };
  const Case cases[] = {
      {version2(1, 0x11, ipv4 + sslExtension(0x01)),
       "X-Forwarded-Proto: https\r\nX-Forwarded-Host: app.localhost\r\n"
       "X-Forwarded-For: 198.18.0.7\r\nX-Real-IP: 198.18.0.7\r\n"
       "Forwarded: for=198.18.0.7;host=app.localhost;proto=https\r\n"},
      {version2(1, 0x11, ipv4),
       "X-Forwarded-Proto: http\r\nX-Forwarded-Host: app.localhost\r\n"
       "X-Forwarded-For: 198.18.0.7\r\nX-Real-IP: 198.18.0.7\r\n"
       "Forwarded: for=198.18.0.7;host=app.localhost;proto=http\r\n"},
  };
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.forwarded);
      tcp::socket visitor = co_await dial(publicSide());
      const std::string sent = c.header +
                               "GET / HTTP/1.1\r\nHost: app.localhost\r\nForwarded: proto=http\r\n"
                               "X-Forwarded-Proto: http\r\nX-Real-IP: 10.6.6.6\r\n\r\n";
      co_await writeText(visitor, sent.substr(0, 13));
      co_await pause(std::chrono::milliseconds(20));
      co_await writeText(visitor, sent.substr(13, c.header.size() - 14));
      co_await pause(std::chrono::milliseconds(20));
      co_await writeText(visitor, sent.substr(c.header.size() - 1));
      tcp::socket data = co_await takeStream(tunnel.control, control());
      const std::string expected =
          "GET / HTTP/1.1\r\nHost: app.localhost\r\n" + c.forwarded + "\r\n";
      std::string head;
      for (std::string line = "?"; line != "\r\n" && !line.empty();) {
        line = co_await readLineRaw(data);
        head += line;
      }
      EXPECT_EQ(head, expected);
      co_await writeText(data, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(statusLineOf(co_await readToEnd(visitor)), "HTTP/1.1 204 No Content");
    }
  }());
}

// From anyone not trusted, a PROXY header is no request.
TEST_F(GatewayTest, AProxyHeaderFromAnUntrustedPeerIsNoRequest) {
  start();
  run([&]() -> asio::awaitable<void> {
    const std::string answer = co_await httpExchange(
        publicSide(),
        "PROXY TCP4 198.18.0.7 198.18.0.1 5555 80\r\nGET / HTTP/1.1\r\nHost: x.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 400 Bad Request");
  }());
}

}  // namespace
