// A tunnel's control channel under a client that stops reading it.
#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

TEST_F(GatewayTest, AClientThatStopsReadingLosesItsTunnel) {
  options.maxQueuedOpens = 8;
  options.maxWaitingStreams = 1000;
  // Short, so that the streams on their way, which the tunnel's window bounds, give up soon and
  // the OPEN lines keep coming.
  options.dataWait = std::chrono::milliseconds(1);
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    tcp::socket deaf(co_await asio::this_coro::executor);
    deaf.open(tcp::v4());
    deaf.set_option(asio::socket_base::receive_buffer_size(4096));  // fills soon
    co_await deaf.async_connect({asio::ip::make_address("127.0.0.1"), gateway->controlPort()},
                                asio::use_awaitable);
    co_await writeText(deaf, "REGISTER demo\n");
    // The client reads nothing from here on, while visitors keep coming.
    std::string again;
    for (int i = 0; i < 5000 && again != "SUCCESS demo\n"; ++i) {
      {
        tcp::socket visitor = co_await dial(publicSide());
        co_await writeText(visitor, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
      }
      if (i % 100 == 99) again = (co_await registerWith(control(), "REGISTER demo\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS demo\n");  // the subdomain is free again
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "tunnel demo closed: its client stopped reading OPEN lines (8 queued)"), 1u)
      << log.substr(0, 2000);
}

}  // namespace
