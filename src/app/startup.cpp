/*
 * Opens a short-lived connection to the local server and the lasting one to the gateway. Both
 * functions return a failure as a value, and the caller decides whether the program ends.
 */
#include "app/startup.h"

#include "common/colours.h"
#include "common/net.h"
#include "common/platform.h"

asio::awaitable<Status> probeLocalServer(std::string localAddress) {
  Result<asio::ip::tcp::socket> probe = co_await connectTcp(localAddress);
  if (!probe.ok()) co_return probe.error();
  closeQuietly(probe.value());
  co_return std::nullopt;
}

asio::awaitable<Result<asio::ip::tcp::socket>> connectGateway(TunnelConfig& config,
                                                              const std::string& defaultAddress,
                                                              const std::string& fallbackAddress) {
  writeStdout(std::string(kCyan) + "Connecting to Ombrelian Tunnel Gateway at " +
              config.gatewayAddress + "..." + kReset + "\n");
  Result<asio::ip::tcp::socket> control =
      co_await connectTcp(config.gatewayAddress, kGatewayConnectLimit);
  // A failure at an address other than the default is returned as it is, so a gateway the user
  // chose is not replaced by the fallback.
  if (control.ok() || config.gatewayAddress != defaultAddress) co_return control;

  writeStdout(std::string(kYellow) + "Gateway " + defaultAddress +
              " unreachable. Falling back to local gateway " + fallbackAddress + "..." + kReset +
              "\n");
  // This changes the caller's config, so the steps after connecting see the address that was tried
  // last.
  config.gatewayAddress = fallbackAddress;
  Result<asio::ip::tcp::socket> fallback =
      co_await connectTcp(config.gatewayAddress, kGatewayConnectLimit);
  co_return fallback;
}
