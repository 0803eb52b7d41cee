// A visitor's TLS handshake moves its connection to a handshake thread and back, each move a
// registration with that thread's poller. Here the system refuses one of them, as epoll_ctl does
// when it runs out of memory or of watches: the connection still ends, its descriptor is closed,
// and the failure is logged once.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "gateway/gateway_fixture.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;

namespace {

// While `refusedPort` is set, the registrations of sockets whose own port it is (the public TLS
// port's accepted connections) go through `registrationsLeft` times, then fail.
std::atomic<int> refusedPort{0};
std::atomic<int> registrationsLeft{0};

int localPortOf(int descriptor) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

}  // namespace

// The system's epoll_ctl for every call of this test binary (asio's reactors included), but for the
// registrations refused above. Fault injection at the system's edge: nothing else in the gateway is
// replaced.
extern "C" int epoll_ctl(int poller, int operation, int descriptor, epoll_event* event) {
  using Call = int (*)(int, int, int, epoll_event*);
  static const Call system = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  const int port = refusedPort.load();
  if (operation == EPOLL_CTL_ADD && port != 0 && localPortOf(descriptor) == port &&
      registrationsLeft.fetch_sub(1) <= 0) {
    errno = ENOMEM;
    return -1;
  }
  return system(poller, operation, descriptor, event);
}

namespace {

// The sockets this process holds open (the threads' pollers come and go with their first use).
size_t openSockets() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor, closed by the time it is read
    if (fs::read_symlink(entry.path(), gone).string().starts_with("socket:")) ++count;
  }
  return count;
}
struct HandshakeMoveTest : GatewayTest {
  TestCa ca;
  fs::path folder =
      fs::temp_directory_path() / ("gateway-tls-handshake-" + std::to_string(::getpid()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<asio::ssl::context> client = clientContextTrusting(ca.certPem());

  HandshakeMoveTest() {
    fs::create_directories(folder);
    const PemPair pair = ca.issue({"*.tunnel.test", "tunnel.test"}, 0x61);
    replaceFileAtomically(folder / "_.tunnel.test.crt", pair.cert);
    replaceFileAtomically(folder / "_.tunnel.test.key", pair.key);
    options.domain = "tunnel.test";
    options.publicTlsAddress = "127.0.0.1:0";
    options.tlsDir = folder.string();
  }
  ~HandshakeMoveTest() override {
    refusedPort = 0;
    fs::remove_all(folder);
  }
};

// The accepted connection's first registration is the accept loop's; the second moves it to a
// handshake thread, the third back to the gateway's thread once its handshake is done. Either move
// refused, the visitor's connection ends at once (a descriptor let go of and never taken would
// leave it hanging, open), and the process holds no more sockets than before.
TEST_F(HandshakeMoveTest, ARefusedMoveClosesTheConnection) {
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER app\n");
    const std::string address = "127.0.0.1:" + std::to_string(gateway->publicTlsPort());
    for (const int allowed : {1, 2}) {
      SCOPED_TRACE(allowed == 1 ? "to the handshake thread" : "back to the gateway's thread");
      const size_t before = openSockets();
      registrationsLeft = allowed;
      refusedPort = gateway->publicTlsPort();
      Result<tcp::socket> dialled = co_await connectTcp(address);
      if (!dialled.ok()) ADD_FAILURE() << dialled.error().text;
      if (!dialled.ok()) co_return;
      TlsClient visitor(std::move(dialled.value()), *client);
      SSL_set_tlsext_host_name(visitor.native_handle(), "app.tunnel.test");
      // A hang is what the leak looks like from outside: the limit ends the wait, not the test.
      bool hung = false;
      asio::steady_timer limit(context, std::chrono::seconds(3));
      limit.async_wait([&](const asio::error_code& ec) {
        if (ec) return;
        hung = true;
        visitor.next_layer().close();
      });
      auto [handshakeError] =
          co_await visitor.async_handshake(asio::ssl::stream_base::client, kNoThrow);
      // In TLS 1.3 the client is done before the server's side moves back.
      if (!handshakeError) {
        const std::string request = "GET / HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n";
        (void)co_await asio::async_write(visitor, asio::buffer(request), kNoThrow);
        char byte;
        auto [readError, n] = co_await visitor.async_read_some(asio::buffer(&byte, 1), kNoThrow);
        EXPECT_TRUE(readError);
        EXPECT_EQ(n, 0u);
      }
      limit.cancel();
      EXPECT_FALSE(hung) << "the visitor's connection stayed open";
      refusedPort = 0;
      visitor.next_layer().close();
      // The gateway's side is closed by its owner a moment after the visitor saw the end (on
      // another thread, for the move to the handshake thread): a leaked one never goes.
      asio::steady_timer settle(context);
      for (int i = 0; i < 100 && openSockets() != before; ++i) {
        settle.expires_after(std::chrono::milliseconds(20));
        (void)co_await settle.async_wait(kNoThrow);
      }
      EXPECT_EQ(openSockets(), before);
    }
    // And the next visitor is served as usual.
    TlsDial served = co_await dialTls(address, client, "app.tunnel.test");
    EXPECT_TRUE(served.stream) << served.error;
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "its handshake failed: Cannot allocate memory"), 1u) << log;
}

}  // namespace
