// The public side over TLS in-process: visitors that ask for a name get its certificate, or the
// alert when none covers it; their requests are framed, routed and answered as on plain HTTP,
// in both stream modes, bodies and WebSocket relays included; new certificate files reach new
// handshakes while connections already open go on; broken handshakes cost one log line a cause.
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <filesystem>

#include "gateway/gateway_fixture.h"
#include "support/test_certificates.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

struct TlsTest : GatewayTest {
  TestCa ca;
  fs::path folder =
      fs::temp_directory_path() / ("gateway-tls-" + std::to_string(::getpid()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<asio::ssl::context> client = clientContextTrusting(ca.certPem());

  TlsTest() {
    fs::create_directories(folder);
    putWildcard(0x51);
    options.domain = "tunnel.test";
    options.publicTlsAddress = "127.0.0.1:0";
    options.tlsDir = folder.string();
  }
  ~TlsTest() override { fs::remove_all(folder); }
  void putWildcard(long serial) {
    const PemPair pair = ca.issue({"*.tunnel.test", "tunnel.test"}, serial);
    replaceFileAtomically(folder / "_.tunnel.test.crt", pair.cert);
    replaceFileAtomically(folder / "_.tunnel.test.key", pair.key);
  }
  std::string publicTls() const { return "127.0.0.1:" + std::to_string(gateway->publicTlsPort()); }
  asio::awaitable<TlsDial> visit(std::string name) { return dialTls(publicTls(), client, name); }

  // A request from a TLS visitor of tunnel `name`, and the data connection it opened, which is
  // to answer it; no stream when the visitor could not connect.
  struct RequestSent {
    Registered tunnel;
    TlsDial visitor;
    std::optional<tcp::socket> data;
  };
  asio::awaitable<RequestSent> sendRequest(std::string name, std::string request);
  // The same for a WebSocket upgrade to `ws`, which the data side has read.
  asio::awaitable<RequestSent> sendUpgrade();
};

const std::string kGetBig = "GET /big HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n";

std::string okHeadFor(size_t bodySize) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

constexpr std::string_view kSwitched =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";

asio::awaitable<void> writeTls(TlsClient& stream, std::string text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kNoThrow);
  EXPECT_FALSE(ec) << ec.message();
}

asio::awaitable<std::string> readTlsExactly(TlsClient& stream, size_t size) {
  std::string bytes(size, '\0');
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes), kNoThrow);
  bytes.resize(n);
  co_return bytes;
}

// Everything until the gateway ends the connection; `cleanly` tells whether a close_notify came.
asio::awaitable<std::string> readTlsToEnd(TlsClient& stream, bool* cleanly = nullptr) {
  std::string bytes;
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kNoThrow);
    bytes.append(chunk, n);
    if (ec) {
      if (cleanly) *cleanly = ec == asio::error::eof;
      co_return bytes;
    }
  }
}

asio::awaitable<TlsTest::RequestSent> TlsTest::sendRequest(std::string name,
                                                           std::string request) {
  Registered tunnel = co_await registerWith(control(), "REGISTER " + name + "\n");
  RequestSent sent{std::move(tunnel), {}, {}};  // g++ 12 loses a co_await inside braces
  sent.visitor = co_await visit(name + ".tunnel.test");
  if (!sent.visitor.stream) ADD_FAILURE() << sent.visitor.error;
  if (!sent.visitor.stream) co_return sent;
  co_await writeTls(*sent.visitor.stream, request);
  sent.data = co_await takeStream(sent.tunnel.control, control());
  co_return sent;
}

asio::awaitable<TlsTest::RequestSent> TlsTest::sendUpgrade() {
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: ws.tunnel.test\r\nConnection: Upgrade\r\nUpgrade: "
      "websocket\r\n\r\n";
  RequestSent sent = co_await sendRequest("ws", upgrade);
  if (sent.data) {
    EXPECT_EQ(co_await readExactly(*sent.data, upgrade.size()), upgrade);
  }
  co_return sent;
}

// ALPN agrees on h2 wherever the visitor offers it, whatever its order, unless -http2 off; on
// http/1.1 otherwise; and on nothing for a visitor that offers neither, which still gets
// HTTP/1.1.
struct AlpnTest : TlsTest, testing::WithParamInterface<bool> {};

TEST_P(AlpnTest, PrefersHttp2WhereOfferedAndHttp11Beside) {
  struct Case {
    std::string_view name;
    bool http2;
    std::string offered;
    std::string_view agreed;
  };
  const std::string h2("\x02h2", 3), h11 = kOffersHttp11, h3("\x02h3", 3);
  const Case cases[] = {
      {"h2 first", true, h2 + h11, "h2"},
      {"h2 second", true, h11 + h2, "h2"},
      {"h2 alone", true, h2, "h2"},
      {"http/1.1 alone", true, h11, "http/1.1"},
      {"neither", true, h3, ""},
      {"h2 first, -http2 off", false, h2 + h11, "http/1.1"},
      {"h2 alone, -http2 off", false, h2, ""},
  };
  options.http2 = GetParam();
  start();
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      if (c.http2 != GetParam()) continue;
      SCOPED_TRACE(c.name);
      TlsDial visitor =
          co_await dialTls(publicTls(), client, "app.tunnel.test", nullptr, c.offered);
      EXPECT_TRUE(visitor.stream) << visitor.error;
      EXPECT_EQ(visitor.alpn, c.agreed);
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(Http2OnAndOff, AlpnTest, testing::Bool());

struct ModeTest : TlsTest, testing::WithParamInterface<bool> {};

// A head in pieces, each its own TLS record, a 1 MiB counted body each way and a second request
// on the same connection: the bytes at the data side are the visitor's, with the gateway's own
// X-Forwarded fields in place of the ones the visitor sent.
TEST_P(ModeTest, RequestsOverTlsAreFramedRoutedAndAnsweredAsOnPlainHttp) {
  options.streamPerRequest = GetParam();
  options.forwardedHeaders = true;
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    TlsDial visitor = co_await visit("app.tunnel.test");
    if (!visitor.stream) ADD_FAILURE() << visitor.error;
    if (!visitor.stream) co_return;
    EXPECT_EQ(visitor.serial, "51");
    EXPECT_EQ(visitor.alpn, "http/1.1");
    const std::string body(1 << 20, 'b');
    const std::string sent =
        "POST /up HTTP/1.1\r\nHost: app.tunnel.test\r\nX-Forwarded-Proto: http\r\n"
        "X-Forwarded-For: 10.9.9.9\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    for (size_t at = 0; at < sent.size(); at += 7) {
      co_await writeTls(*visitor.stream, sent.substr(at, 7));
      co_await pause(std::chrono::milliseconds(1));
    }
    asio::co_spawn(context, writeTls(*visitor.stream, body), asio::detached);
    tcp::socket data = co_await takeStream(tunnel.control, control());
    const std::string expectedHead =
        "POST /up HTTP/1.1\r\nHost: app.tunnel.test\r\nContent-Length: 1048576\r\n"
        "X-Forwarded-Proto: https\r\nX-Forwarded-Host: app.tunnel.test\r\n"
        "X-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\n"
        "Forwarded: for=127.0.0.1;host=app.tunnel.test;proto=https\r\n\r\n";
    EXPECT_EQ(co_await readExactly(data, expectedHead.size()), expectedHead);
    EXPECT_TRUE(co_await readExactly(data, body.size()) == body);
    const std::string answerBody(1 << 20, 'a');
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + answerBody;
    co_await writeText(data, answer);
    EXPECT_TRUE(co_await readTlsExactly(*visitor.stream, answer.size()) == answer);

    co_await writeTls(*visitor.stream, "GET /again HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n");
    // In -streams request the next request is a stream of its own; else it shares this one.
    tcp::socket next = std::move(data);
    if (GetParam()) next = co_await takeStream(tunnel.control, control());
    const std::string again =
        "GET /again HTTP/1.1\r\nHost: app.tunnel.test\r\nX-Forwarded-Proto: https\r\n"
        "X-Forwarded-Host: app.tunnel.test\r\nX-Forwarded-For: 127.0.0.1\r\n"
        "X-Real-IP: 127.0.0.1\r\nForwarded: for=127.0.0.1;host=app.tunnel.test;proto=https\r\n"
        "\r\n";
    EXPECT_EQ(co_await readExactly(next, again.size()), again);
    co_await writeText(next, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    bool cleanly = false;
    EXPECT_EQ(co_await readTlsToEnd(*visitor.stream, &cleanly),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_TRUE(cleanly);  // the end came as a close_notify, not a bare close
  }());
}

INSTANTIATE_TEST_SUITE_P(BothStreamModes, ModeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "PerRequest" : "PerConnection";
                         });

TEST_F(TlsTest, AWebSocketUpgradeOverTlsIsRelayedRawBothWays) {
  start();
  run([&]() -> asio::awaitable<void> {
    RequestSent relay = co_await sendUpgrade();
    if (!relay.visitor.stream) co_return;
    TlsClient& visitor = *relay.visitor.stream;
    tcp::socket& data = *relay.data;
    co_await writeText(data, std::string(kSwitched) + "early");
    EXPECT_EQ(co_await readTlsExactly(visitor, kSwitched.size() + 5),
              std::string(kSwitched) + "early");
    for (const size_t size : {1u, 40000u, 200000u}) {  // one byte, a few records, many
      const std::string up(size, 'u');
      co_await writeTls(visitor, up);
      EXPECT_TRUE(co_await readExactly(data, up.size()) == up);
      const std::string down(size, 'd');
      co_await writeText(data, down);
      EXPECT_TRUE(co_await readTlsExactly(visitor, down.size()) == down);
    }
    data.close();
    EXPECT_EQ(co_await readTlsToEnd(visitor), "");
  }());
}

// A big answer to a visitor that stops reading: the gateway holds the data side back instead of
// taking the answer in (what the data side gets written stays within the sockets' buffers), and
// once the visitor reads again the whole answer comes.
TEST_F(TlsTest, AVisitorThatStopsReadingHoldsTheAnswerBack) {
  start();
  run([&]() -> asio::awaitable<void> {
    RequestSent big = co_await sendRequest("app", kGetBig);
    if (!big.visitor.stream) co_return;
    TlsDial& visitor = big.visitor;
    tcp::socket& data = *big.data;
    constexpr size_t kBody = 192u << 20;
    const std::string head = okHeadFor(kBody);
    size_t bodyWritten = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          co_await writeText(data, head);
          const std::string piece(1 << 20, 'z');
          while (bodyWritten < kBody) {
            auto [ec, n] = co_await asio::async_write(data, asio::buffer(piece), kNoThrow);
            bodyWritten += n;
            if (ec) break;
          }
        },
        asio::detached);
    co_await pause(std::chrono::milliseconds(500));
    // Loopback buffers take tens of MiB each way here; an answer read in whole would be over.
    EXPECT_LT(bodyWritten, kBody / 2) << "taken in while the visitor read nothing";
    const std::string answer = co_await readTlsExactly(*visitor.stream, head.size() + kBody);
    EXPECT_EQ(answer.size(), head.size() + kBody);
    EXPECT_EQ(answer.find_first_not_of('z', head.size()), std::string::npos);
  }());
}

// Bytes whose value depends on their place in the stream, so that a piece lost, repeated or
// put out of order shows: the same values come back only 16 MiB further on.
std::string patterned(size_t from, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const size_t at = from + i;
    bytes[i] = static_cast<char>(at ^ (at >> 8) ^ (at >> 16));
  }
  return bytes;
}

// Writes `size` patterned bytes in pieces of uneven sizes, from a byte to a megabyte.
template <typename Stream>
asio::awaitable<void> writePatterned(Stream& stream, size_t size) {
  static constexpr size_t kPieces[] = {1, 700, 16384, 100003, 262147, 1 << 20, 5};
  for (size_t done = 0, turn = 0; done < size; ++turn) {
    const std::string piece = patterned(done, std::min(kPieces[turn % 7], size - done));
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), kNoThrow);
    done += n;
    if (ec) co_return;
  }
}

// Reads `size` bytes as they come and says where the first one out of place is, if any.
template <typename Stream>
asio::awaitable<std::string> readPatterned(Stream& stream, size_t size) {
  std::vector<char> chunk(300000);
  for (size_t done = 0; done < size;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(chunk.data(), std::min(chunk.size(), size - done)), kNoThrow);
    if (patterned(done, n) != std::string(chunk.data(), n))
      co_return "a byte out of place within " + std::to_string(n) + " from " +
                std::to_string(done);
    done += n;
    if (ec && done < size) co_return ec.message() + " after " + std::to_string(done);
  }
  co_return "";
}

// A relay that carries bulk both ways at once: the answer's encryption on a TLS thread meets the
// visitor's records read on the relay thread, each direction written in uneven pieces, and every
// byte arrives in its place.
TEST_F(TlsTest, BulkBothWaysAtOnceArrivesInOrder) {
  start();
  run([&]() -> asio::awaitable<void> {
    RequestSent relay = co_await sendUpgrade();
    if (!relay.visitor.stream) co_return;
    TlsClient& visitor = *relay.visitor.stream;
    tcp::socket& data = *relay.data;
    co_await writeText(data, std::string(kSwitched));
    EXPECT_EQ(co_await readTlsExactly(visitor, kSwitched.size()), kSwitched);
    constexpr size_t kDown = 48u << 20, kUp = 8u << 20;
    std::optional<std::string> upstream;  // what the data side found, once it has read all
    asio::co_spawn(context, writePatterned(data, kDown), asio::detached);
    asio::co_spawn(context, writePatterned(visitor, kUp), asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { upstream = co_await readPatterned(data, kUp); },
        asio::detached);
    EXPECT_EQ(co_await readPatterned(visitor, kDown), "");
    for (int i = 0; i < 3000 && !upstream; ++i) co_await pause(std::chrono::milliseconds(10));
    EXPECT_EQ(upstream.value_or("not all came"), "");
  }());
}

// The TLS threads stop (as when the gateway stops) in the middle of a bulk answer: what was out
// there for encryption comes back and is encrypted on the relay thread, in its turn, and so is
// the rest.
TEST_F(TlsTest, AnAnswerGoesOnWholeWhenTheTlsThreadsStop) {
  start();
  run([&]() -> asio::awaitable<void> {
    RequestSent big = co_await sendRequest("app", kGetBig);
    if (!big.visitor.stream) co_return;
    TlsDial& visitor = big.visitor;
    tcp::socket& data = *big.data;
    constexpr size_t kBody = 64u << 20, kBeforeStop = 8u << 20;
    const std::string head = okHeadFor(kBody);
    co_await writeText(data, head);
    asio::co_spawn(context, writePatterned(data, kBody), asio::detached);
    EXPECT_EQ(co_await readTlsExactly(*visitor.stream, head.size()), head);
    EXPECT_EQ(co_await readPatterned(*visitor.stream, kBeforeStop), "");
    gateway->stop();
    std::vector<char> rest(kBody - kBeforeStop);
    auto [ec, n] = co_await asio::async_read(*visitor.stream, asio::buffer(rest), kNoThrow);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(std::string(rest.data(), n) == patterned(kBeforeStop, rest.size()))
        << "the rest of the answer came with a byte out of place, or short: " << n;
  }());
}

}  // namespace

namespace {

// One request on an open TLS connection to `app`, answered by the fake local side.
asio::awaitable<std::string> oneExchange(TlsClient& visitor, Registered& tunnel,
                                         std::string controlAddress, std::string path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n";
  co_await writeTls(visitor, request);
  tcp::socket data = co_await takeStream(tunnel.control, controlAddress);
  EXPECT_EQ(co_await readExactly(data, request.size()), request);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  co_await writeText(data, answer);
  co_return co_await readTlsExactly(visitor, answer.size());
}

TEST_F(TlsTest, NewFilesReachNewHandshakesWhileOpenConnectionsGoOnAndABrokenOneKeepsTheOld) {
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    TlsDial held = co_await visit("app.tunnel.test");
    if (!held.stream) ADD_FAILURE() << held.error;
    if (!held.stream) co_return;
    EXPECT_EQ(held.serial, "51");
    // The serial new handshakes show once it changes from `from`, looked at every 100 ms for
    // at most 3 s (the gateway looks at the files twice a second).
    auto serialAfterChange = [&](std::string from) -> asio::awaitable<std::string> {
      std::string serial = from;
      for (int attempt = 0; attempt < 30 && serial == from; ++attempt) {
        co_await pause(std::chrono::milliseconds(100));
        TlsDial fresh = co_await visit("app.tunnel.test");
        serial = fresh.serial;
      }
      co_return serial;
    };
    putWildcard(0x52);
    EXPECT_EQ(co_await serialAfterChange("51"), "52");
    EXPECT_EQ(co_await oneExchange(*held.stream, tunnel, control(), "/held"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/held");

    replaceFileAtomically(folder / "_.tunnel.test.crt", "-----BEGIN CERTIFICATE-----\nbroken\n");
    co_await pause(std::chrono::milliseconds(1500));  // three looks at the files
    EXPECT_EQ(co_await serialAfterChange("none"), "52");
    ::raise(SIGHUP);  // loads everything again, the broken file too, which still fails
    co_await pause(std::chrono::milliseconds(100));
    EXPECT_EQ((co_await visit("app.tunnel.test")).serial, "52");

    putWildcard(0x53);
    EXPECT_EQ(co_await serialAfterChange("52"), "53");
    EXPECT_EQ(co_await oneExchange(*held.stream, tunnel, control(), "/still"),
              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/still");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "keeping the one loaded before"), 1u) << log;
  EXPECT_EQ(countOf(log, "SIGHUP: reloading the TLS certificates"), 1u) << log;
  EXPECT_EQ(countOf(log, "serial 53"), 1u) << log;
}

// A visitor that comes back offers the ticket it got, and skips the full handshake.
TEST_F(TlsTest, ASessionTicketResumesTheNextHandshake) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    TlsDial first = co_await visit("app.tunnel.test");
    if (!first.stream) ADD_FAILURE() << first.error;
    if (!first.stream) co_return;
    EXPECT_FALSE(first.resumed);
    // TLS 1.3 sends its tickets after the handshake: an answer read brings them in.
    (void)co_await oneExchange(*first.stream, tunnel, control(), "/t");
    SSL_SESSION* session = SSL_get1_session(first.stream->native_handle());
    if (!session) ADD_FAILURE() << "no session after the first answer";
    if (!session) co_return;
    EXPECT_EQ(SSL_SESSION_has_ticket(session), 1);
    TlsDial again = co_await dialTls(publicTls(), client, "app.tunnel.test", session);
    SSL_SESSION_free(session);
    if (!again.stream) ADD_FAILURE() << again.error;
    if (!again.stream) co_return;
    EXPECT_TRUE(again.resumed);
    EXPECT_EQ(co_await oneExchange(*again.stream, tunnel, control(), "/r"),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/r");
  }());
}

// Handshakes run on threads of their own: many at once, fresh and resumed, while the gateway's
// thread reloads the certificates and serves the finished ones, all end as one at a time would.
TEST_F(TlsTest, ManyHandshakesAtOnceMeetReloadsAndTickets) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    TlsDial first = co_await visit("app.tunnel.test");
    if (!first.stream) ADD_FAILURE() << first.error;
    if (!first.stream) co_return;
    (void)co_await oneExchange(*first.stream, tunnel, control(), "/t");  // brings the tickets
    SSL_SESSION* session = SSL_get1_session(first.stream->native_handle());
    constexpr int kVisitors = 24;
    int finished = 0, resumed = 0, unknownRefused = 0;
    for (int i = 0; i < kVisitors; ++i) {
      const bool resume = i % 3 == 0, unknown = i % 3 == 1 && i % 2 == 0;
      asio::co_spawn(
          context,
          [&, resume, unknown]() -> asio::awaitable<void> {
            // A copy each: a client that takes new tickets on a resumed connection marks the
            // session it resumed as used up, and the others would then not offer it.
            SSL_SESSION* offered = resume ? SSL_SESSION_dup(session) : nullptr;
            TlsDial dial = co_await dialTls(publicTls(), client,
                                            unknown ? "nobody.example" : "app.tunnel.test",
                                            offered);
            if (offered) SSL_SESSION_free(offered);
            if (unknown) {
              if (!dial.stream) ++unknownRefused;
            } else {
              EXPECT_TRUE(dial.stream) << dial.error;
              EXPECT_EQ(dial.serial, "51");
              if (dial.resumed) ++resumed;
            }
            ++finished;
          },
          asio::detached);
    }
    for (int i = 0; i < 5 && finished < kVisitors; ++i) {
      gateway->tls()->reload(true);  // as SIGHUP does, while the handshakes go on
      co_await pause(std::chrono::milliseconds(5));
    }
    while (finished < kVisitors) co_await pause(std::chrono::milliseconds(5));
    SSL_SESSION_free(session);
    EXPECT_EQ(resumed, 8);
    EXPECT_EQ(unknownRefused, 4);
    // The gateway's thread still serves the connection it had.
    EXPECT_EQ(co_await oneExchange(*first.stream, tunnel, control(), "/after"),
              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/after");
  }());
}

// An unknown name, garbage in place of a ClientHello and handshakes left half-done, all from one
// address, while a visitor from another is served; each cause is logged once.
TEST_F(TlsTest, BrokenHandshakesEndAloneAndAreLoggedOnceACause) {
  options.headWait = std::chrono::milliseconds(500);
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    std::vector<tcp::socket> halfDone;
    for (int i = 0; i < 3; ++i) {
      TlsDial unknown = co_await visit("nobody.example");
      EXPECT_FALSE(unknown.stream);
      EXPECT_NE(unknown.error.find("unrecognized name"), std::string::npos) << unknown.error;
      tcp::socket garbage = co_await dial(publicTls());
      co_await writeText(garbage, "GET / HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n");
      (void)co_await readToEnd(garbage);  // an alert, then the end
      halfDone.push_back(co_await dial(publicTls()));
      co_await writeText(halfDone.back(),
                         std::string("\x16\x03\x01\x02\x00\x01", 6));  // and no more
      halfDone.push_back(co_await dial(publicTls()));                  // not a byte
    }
    tcp::socket served(co_await asio::this_coro::executor);  // another address: 127.0.0.2
    served.open(tcp::v4());
    served.bind({asio::ip::make_address("127.0.0.2"), 0});
    co_await served.async_connect({asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(gateway->publicTlsPort())},
                                  asio::use_awaitable);
    TlsClient visitor(std::move(served), *client);
    SSL_set_tlsext_host_name(visitor.native_handle(), "app.tunnel.test");
    co_await visitor.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    EXPECT_EQ(co_await oneExchange(visitor, tunnel, control(), "/ok"),
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n/ok");
    for (tcp::socket& socket : halfDone) EXPECT_EQ(co_await readToEnd(socket), "");  // after 500 ms
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "which no certificate covers"), 1u) << log;
  EXPECT_EQ(countOf(log, "its handshake failed: "), 1u) << log;
  EXPECT_EQ(countOf(log, "did not finish its handshake in time"), 1u) << log;
}

}  // namespace

// An upgrade in place hands the ticket keys on: the gateway that takes them opens the tickets
// sealed before, and one with keys of its own makes a full handshake instead.
TEST_F(TlsTest, TicketKeysHandedOnOpenTheTicketsSealedBefore) {
  start();
  const std::string keys = gateway->tls()->ticketKeys().exported();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    // Kept open to the end: a connection freed without a clean shutdown spoils its session.
    TlsDial first = co_await visit("app.tunnel.test");
    if (!first.stream) ADD_FAILURE() << first.error;
    if (!first.stream) co_return;
    (void)co_await oneExchange(*first.stream, tunnel, control(), "/t");  // brings the tickets
    SSL_SESSION* session = SSL_get1_session(first.stream->native_handle());
    if (!session) ADD_FAILURE() << "no session after the first answer";
    if (!session) co_return;
    // Handed first: a client does not offer again a session that it failed to resume.
    for (const bool handed : {true, false}) {
      SCOPED_TRACE(handed);
      gateway::Gateway next(context, options);
      Status started = next.start();
      EXPECT_FALSE(started);
      if (started) break;
      if (handed) {
        EXPECT_TRUE(next.tls()->ticketKeys().adopt(keys));
      }
      TlsDial again = co_await dialTls("127.0.0.1:" + std::to_string(next.publicTlsPort()),
                                       client, "app.tunnel.test", session);
      if (!again.stream) ADD_FAILURE() << again.error;
      EXPECT_EQ(again.resumed, handed);
      next.stop();
    }
    SSL_SESSION_free(session);
  }());
  gateway::TicketKeys fresh;
  const std::string before = fresh.exported();
  for (const std::string& garbled : {std::string(), keys.substr(1), keys + "x"}) {
    EXPECT_FALSE(fresh.adopt(garbled));
  }
  EXPECT_EQ(fresh.exported().substr(0, 160), before.substr(0, 160));  // nothing changed
}

// A gateway that takes over from a scripted previous one: it takes the ticket keys and the
// log's stream numbers handed to it, says it serves, and resumes a session sealed before.
TEST_F(TlsTest, TakingOverGoesOnWithTheHandedTicketKeysAndStreamNumbers) {
  start();
  Result<std::pair<gateway::UniqueFd, gateway::UniqueFd>> pair = gateway::packetSocketPair();
  ASSERT_TRUE(pair.ok());
  gateway::PacketChannel previous(context.get_executor(), std::move(pair.value().second));
  gateway::Gateway next(context, options);
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    TlsDial first = co_await visit("app.tunnel.test");  // kept open: see above
    if (!first.stream) ADD_FAILURE() << first.error;
    if (!first.stream) co_return;
    (void)co_await oneExchange(*first.stream, tunnel, control(), "/t");
    SSL_SESSION* session = SSL_get1_session(first.stream->native_handle());
    auto script = [&]() -> asio::awaitable<void> {
      Result<gateway::Packet> hello = co_await previous.receive();
      EXPECT_TRUE(hello.ok() && hello.value().message.kind == gateway::MessageKind::kHello);
      gateway::Message numbering{gateway::MessageKind::kStreamNumbering, {"41"}};
      (void)co_await previous.send(std::move(numbering));
      gateway::Message keys{gateway::MessageKind::kTicketKeys,
                            {gateway->tls()->ticketKeys().exported()}};
      (void)co_await previous.send(std::move(keys));
      gateway::Message end{gateway::MessageKind::kEnd, {}};
      (void)co_await previous.send(std::move(end));
    };
    asio::co_spawn(context, script(), asio::detached);
    Status taken = co_await next.takeOver(std::move(pair.value().first));
    EXPECT_FALSE(taken) << taken->text;
    Result<gateway::Packet> ready = co_await previous.receive();
    EXPECT_TRUE(ready.ok() && ready.value().message.kind == gateway::MessageKind::kReady);
    TlsDial again = co_await dialTls("127.0.0.1:" + std::to_string(next.publicTlsPort()), client,
                                     "app.tunnel.test", session);
    SSL_SESSION_free(session);
    if (!again.stream) ADD_FAILURE() << again.error;
    EXPECT_TRUE(again.resumed);
    // Its own tunnel of that name: the scripted previous gateway handed none.
    Registered moved = co_await registerWith(
        "127.0.0.1:" + std::to_string(next.controlPort()), "REGISTER app\n");
    TlsDial visitor = co_await dialTls("127.0.0.1:" + std::to_string(next.publicTlsPort()), client,
                                       "app.tunnel.test");
    if (!visitor.stream) ADD_FAILURE() << visitor.error;
    if (!visitor.stream) co_return;
    (void)co_await oneExchange(*visitor.stream, moved,
                               "127.0.0.1:" + std::to_string(next.controlPort()), "/n");
    next.stop();
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("stream 42 app GET /n"), std::string::npos) << log;
}
