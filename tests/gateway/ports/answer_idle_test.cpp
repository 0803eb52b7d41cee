// An answer whose visitor stops taking it, over plain HTTP and over the gateway's TLS, in both
// stream modes: after -answer-idle without a byte taken, the stream ends (the data connection,
// which the client's local connection follows, and the visitor's connection are reset) and the
// log says so once; a visitor that reads slowly but steadily gets its whole answer.
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <variant>

#include "gateway/gateway_fixture.h"
#include "stream/visitor_stream.h"
#include "support/test_certificates.h"

using namespace gateway;
namespace fs = std::filesystem;

namespace {

constexpr auto kAnswerIdle = std::chrono::milliseconds(300);
// The visitor's receive buffer, set before it connects: the window it offers stays that small.
constexpr int kVisitorBuffer = 4096;

struct Mode {
  bool tls;
  bool streamPerRequest;
};

std::string nameOf(const testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.tls ? "Tls" : "Plain") +
         (info.param.streamPerRequest ? "PerRequest" : "PerConnection");
}

// The visitor's end of the connection, plain or TLS, read and written the same way.
using Visitor = std::variant<tcp::socket, std::unique_ptr<TlsClient>>;

asio::awaitable<Transfer> writeTo(Visitor& visitor, std::string text) {
  if (auto* plain = std::get_if<tcp::socket>(&visitor))
    co_return co_await asio::async_write(*plain, asio::buffer(text), kNoThrow);
  co_return co_await asio::async_write(*std::get<1>(visitor), asio::buffer(text), kNoThrow);
}

asio::awaitable<Transfer> readSomeOf(Visitor& visitor, asio::mutable_buffer into) {
  if (auto* plain = std::get_if<tcp::socket>(&visitor))
    co_return co_await plain->async_read_some(into, kNoThrow);
  co_return co_await std::get<1>(visitor)->async_read_some(into, kNoThrow);
}

asio::awaitable<std::string> readExactlyFrom(Visitor& visitor, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    auto [ec, n] = co_await readSomeOf(visitor, asio::buffer(&bytes[done], size - done));
    done += n;
    if (ec) break;
  }
  bytes.resize(done);
  co_return bytes;
}

struct AnswerIdleTest : GatewayTest, testing::WithParamInterface<Mode> {
  TestCa ca;
  fs::path folder = fs::temp_directory_path() /
                    ("gateway-answer-idle-" + std::to_string(::getpid()) + "-" +
                     std::to_string(GetParam().tls) + std::to_string(GetParam().streamPerRequest));
  std::shared_ptr<asio::ssl::context> client = clientContextTrusting(ca.certPem());

  AnswerIdleTest() {
    fs::create_directories(folder);
    const PemPair pair = ca.issue({"*.tunnel.test", "tunnel.test"}, 0x71);
    replaceFileAtomically(folder / "_.tunnel.test.crt", pair.cert);
    replaceFileAtomically(folder / "_.tunnel.test.key", pair.key);
    options.domain = "tunnel.test";
    options.publicTlsAddress = "127.0.0.1:0";
    options.tlsDir = folder.string();
    options.answerIdle = kAnswerIdle;
    options.streamPerRequest = GetParam().streamPerRequest;
  }
  ~AnswerIdleTest() override { fs::remove_all(folder); }

  // A visitor with a small receive buffer, on the port of the test's mode, its handshake done.
  asio::awaitable<Visitor> visit() {
    const int port = GetParam().tls ? gateway->publicTlsPort() : gateway->publicPort();
    tcp::socket socket(context);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(kVisitorBuffer));
    co_await socket.async_connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, asio::use_awaitable);
    if (!GetParam().tls) co_return Visitor(std::move(socket));
    auto tls = std::make_unique<TlsClient>(std::move(socket), *client);
    SSL_set_tlsext_host_name(tls->native_handle(), "app.tunnel.test");
    tls->set_verify_callback(asio::ssl::host_name_verification("app.tunnel.test"));
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kNoThrow);
    EXPECT_FALSE(ec) << ec.message();
    co_return Visitor(std::move(tls));
  }
};

const std::string kRequest = "GET /big HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n";

std::string headFor(size_t bodySize) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

// The local server's side of an answer: the head, then the body as fast as the data connection
// takes it, until it is all written or the connection fails.
struct Answering {
  size_t written = 0;
  std::optional<asio::error_code> ended;  // set once the writer stops
};

asio::awaitable<void> answer(tcp::socket& data, size_t bodySize, std::shared_ptr<Answering> a) {
  co_await writeText(data, headFor(bodySize));
  const std::string piece(1 << 20, 'z');
  asio::error_code ec;
  while (!ec && a->written < bodySize) {
    const size_t size = std::min(piece.size(), bodySize - a->written);
    auto [failed, n] = co_await asio::async_write(data, asio::buffer(piece.data(), size), kNoThrow);
    a->written += n;
    ec = failed;
  }
  a->ended = ec;
}

TEST_P(AnswerIdleTest, AVisitorThatStopsTakingTheAnswerEndsItsStream) {
  constexpr size_t kBody = 256u << 20;  // far more than every buffer on the way holds
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    Visitor visitor = co_await visit();
    (void)co_await writeTo(visitor, kRequest);
    tcp::socket data = co_await takeStream(tunnel.control, control());
    EXPECT_EQ(co_await readExactly(data, kRequest.size()), kRequest);
    auto answering = std::make_shared<Answering>();
    asio::co_spawn(context, answer(data, kBody, answering), asio::detached);
    const std::string head = headFor(kBody);
    EXPECT_EQ(co_await readExactlyFrom(visitor, head.size()), head);
    // From here on the visitor reads nothing.
    const auto stopped = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && !answering->ended; ++i)
      co_await pause(std::chrono::milliseconds(10));
    const auto ended = std::chrono::steady_clock::now() - stopped;
    EXPECT_TRUE(answering->ended) << "the stream went on while its visitor took nothing";
    if (!answering->ended) co_return;
    EXPECT_GE(ended, kAnswerIdle);
    // The data connection was reset, which makes the client drop its local connection at once.
    const asio::error_code dataEnd = *answering->ended;
    EXPECT_TRUE(dataEnd == asio::error::connection_reset || dataEnd == asio::error::broken_pipe)
        << dataEnd.message();
    EXPECT_LT(answering->written, kBody);
    // The visitor's connection is reset too: what it got cannot pass for a whole answer.
    asio::error_code visitorEnd;
    char bytes[16384];
    while (!visitorEnd) {
      auto [ec, n] = co_await readSomeOf(visitor, asio::buffer(bytes));
      visitorEnd = ec;
    }
    EXPECT_EQ(visitorEnd, asio::error::connection_reset) << visitorEnd.message();
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "took no byte of the answer for the -answer-idle time"), 1u) << log;
}

// A visitor that takes a little at a time, far more slowly than the gateway could send, but
// something within every bound, is never cut: every byte comes, in order of the stream.
TEST_P(AnswerIdleTest, AVisitorThatReadsSlowlyButSteadilyGetsTheWholeAnswer) {
  constexpr size_t kBody = 128u << 10;
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    Visitor visitor = co_await visit();
    (void)co_await writeTo(visitor, kRequest);
    tcp::socket data = co_await takeStream(tunnel.control, control());
    EXPECT_EQ(co_await readExactly(data, kRequest.size()), kRequest);
    auto answering = std::make_shared<Answering>();
    asio::co_spawn(context, answer(data, kBody, answering), asio::detached);
    const std::string head = headFor(kBody);
    EXPECT_EQ(co_await readExactlyFrom(visitor, head.size()), head);
    std::string body;
    char bytes[4096];
    while (body.size() < kBody) {
      co_await pause(kAnswerIdle / 6);
      auto [ec, n] = co_await readSomeOf(
          visitor, asio::buffer(bytes, std::min(sizeof bytes, kBody - body.size())));
      body.append(bytes, n);
      if (ec) {
        ADD_FAILURE() << ec.message() << " after " << body.size() << " bytes of the body";
        break;
      }
    }
    EXPECT_EQ(body.size(), kBody);
    EXPECT_EQ(body.find_first_not_of('z'), std::string::npos);
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "-answer-idle"), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, AnswerIdleTest,
                         testing::Values(Mode{false, true}, Mode{false, false}, Mode{true, true},
                                         Mode{true, false}),
                         nameOf);

}  // namespace
