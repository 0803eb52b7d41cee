// The public TLS side, one visitor's connection at a time: its handshake, bounded by the head
// wait, then everything as on plain HTTP. A handshake that fails is logged once per cause.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "ports/services.h"
#include "tls/tls_side.h"

namespace gateway {

// Serves one accepted connection of -public-tls until it ends, and closes it; `slot` is its
// place in the public connection budget, held from before the handshake to the end.
asio::awaitable<void> serveTlsConnection(std::shared_ptr<const PublicPortServices> services,
                                         std::shared_ptr<TlsSide> tls, asio::ip::tcp::socket socket,
                                         asio::ip::tcp::endpoint from, std::shared_ptr<void> slot);

}  // namespace gateway
