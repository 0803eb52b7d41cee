// Registering the tunnel on an open control connection, with the browser authorization step
// when the gateway asks for it. The reader it hands back carries on where registration stopped.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "common/tunnel_config.h"
#include "common/error.h"
#include "common/line_reader.h"

struct Registration {
  std::string subdomain;  // as the gateway assigned it
  LineReader reader;      // over the control connection, with whatever followed SUCCESS
};

// Sends REGISTER and waits, without a time-out, for SUCCESS (after PENDING_AUTH, printing the
// authorization prompt). The error's text is the whole message to end the program with.
// `control` must outlive the returned reader.
asio::awaitable<Result<Registration>> registerTunnel(const TunnelConfig& config,
                                                     asio::ip::tcp::socket& control);

// The prompt printed on PENDING_AUTH, with the link to the authorization page.
std::string authorizationPrompt(const std::string& gatewayAddress, const std::string& sessionId);
