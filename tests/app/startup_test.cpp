/*
 * Runs connectGateway() against loopback listeners and closed ports to pin down when it makes a
 * second attempt: the configured address must equal the default address as text, and connecting to
 * it must fail. Each test runs the coroutine to its end on its own io_context with standard output
 * captured, then looks at the outcome and, where it matters, at the printed lines and the address
 * left in the config.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace {

// Carries the outcome out of the coroutine as plain values; the socket itself is closed when
// connect() finishes.
struct Connected {
  bool ok = false;
  std::string error;
};

// The config is taken by reference because the tests read back the gateway address that
// connectGateway() may have changed.
asio::awaitable<Connected> connect(TunnelConfig& config, std::string defaultAddress,
                                   std::string fallbackAddress) {
  Result<tcp::socket> control = co_await connectGateway(config, defaultAddress, fallbackAddress);
  co_return Connected{control.ok(), control.ok() ? "" : control.error().text};
}

TEST(ConnectGateway, FallsBackWhenTheDefaultAddressIsUnreachable) {
  asio::io_context context;
  tcp::acceptor fallback = listenLoopback(context);
  const std::string unreachable = closedAddress();
  TunnelConfig config{unreachable, "random", "", "localhost:3000"};
  testing::internal::CaptureStdout();
  Connected c = runToCompletion(context, connect(config, unreachable, addressOf(fallback)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[36mConnecting to Ombrelian Tunnel Gateway at " + unreachable +
                "...\033[0m\n"
                "\033[33mGateway " +
                unreachable + " unreachable. Falling back to local gateway " +
                addressOf(fallback) + "...\033[0m\n");
  EXPECT_TRUE(c.ok) << c.error;
  // After a fallback the config names the gateway that was really reached, not the one first asked
  // for.
  EXPECT_EQ(config.gatewayAddress, addressOf(fallback));
}

TEST(ConnectGateway, ReportsTheFallbackAttemptsError) {
  asio::io_context context;
  const std::string unreachable = closedAddress(), fallback = closedAddress();
  TunnelConfig config{unreachable, "random", "", "localhost:3000"};
  testing::internal::CaptureStdout();
  Connected c = runToCompletion(context, connect(config, unreachable, fallback));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "connect " + fallback + ": " + refusedText());
}

TEST(ConnectGateway, AnyOtherAddressGetsNoSecondAttempt) {
  asio::io_context context;
  tcp::acceptor fallback = listenLoopback(context);
  const std::string unreachable = closedAddress();
  // The same host and port written differently is not the default address.
  const std::string typed = "127.0.0.1:0" + unreachable.substr(10);
  TunnelConfig config{typed, "random", "", "localhost:3000"};
  testing::internal::CaptureStdout();
  Connected c = runToCompletion(context, connect(config, unreachable, addressOf(fallback)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[36mConnecting to Ombrelian Tunnel Gateway at " + typed + "...\033[0m\n");
  // The fallback is listening, so a second attempt would have succeeded; the failure shows that
  // none was made.
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(config.gatewayAddress, typed);
}

}  // namespace
