// Start-up checks and the control connection, run once before the tunnel is registered.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "common/tunnel_config.h"
#include "common/error.h"

inline const std::string defaultGatewayAddress = std::string(TUNNEL_GATEWAY_HOST) + ":8081";
inline const std::string fallbackGatewayAddress = "localhost:8081";
inline constexpr std::chrono::milliseconds kGatewayConnectLimit{3000};

// Opens a connection to the local address and closes it at once.
asio::awaitable<Status> probeLocalServer(std::string localAddress);

// Prints the connecting line and opens the control connection within the limit. When that
// fails and the address is `defaultAddress` byte for byte, prints the fallback line, switches
// the config to `fallbackAddress` and tries that once. The error is the last attempt's.
asio::awaitable<Result<asio::ip::tcp::socket>> connectGateway(
    TunnelConfig& config, const std::string& defaultAddress = defaultGatewayAddress,
    const std::string& fallbackAddress = fallbackGatewayAddress);
