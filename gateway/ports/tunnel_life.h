// A tunnel from its REGISTER line to the end of its control connection: the name it gets, the
// authorization it waits for, and its end, which frees the name.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "ports/services.h"
#include "protocol/messages.h"

namespace gateway {

// The ERROR line that refuses a client, written before its connection ends.
inline constexpr char kErrorKeyword[] = "ERROR ";

// Writes "ERROR <reason>" and ends the connection.
asio::awaitable<void> refuseClient(asio::ip::tcp::socket& socket, std::string reason);

// Serves the control connection of a client that sent `request`, until it ends; `from` is where
// it comes from, for the bound per address, the log and the authorization page. Closes the
// connection on every path.
asio::awaitable<void> serveTunnel(std::shared_ptr<const ClientPortServices> services,
                                  asio::ip::tcp::socket socket, RegisterRequest request,
                                  asio::ip::tcp::endpoint from);

// The rest of a tunnel's life once it holds its name (registered, waiting for the browser, or
// taken over from the previous process): it ends with its control connection, which frees or
// keeps its name. A tunnel handed to the next process ends without a word.
asio::awaitable<void> liveTunnel(std::shared_ptr<const ClientPortServices> services,
                                 std::shared_ptr<Tunnel> tunnel);

// Bounds what the kernel keeps of the OPEN lines that a client does not read.
void limitControlSendBuffer(asio::ip::tcp::socket& control);

}  // namespace gateway
