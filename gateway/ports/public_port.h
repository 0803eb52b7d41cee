// The public side, one visitor's connection at a time: every request head goes through the one
// reader, is routed by its Host header to a tunnel (here or on another node of the cluster) or
// to the gateway's own pages, and is carried; the connection ends in one place, when its
// serving returns.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "ports/services.h"
#include "stream/proxy_header.h"
#include "stream/visitor_stream.h"

namespace gateway {

// Serves one accepted public connection until it ends, and closes it. Each request is routed by
// its own Host and carried as its framing says, and the connection goes on as long as both the
// request and its answer allow. In -streams request each request is a stream of its own; in
// -streams connection the requests to one tunnel share a stream, kept between them. `slot` is
// its place in the public connection budget, held to the end; `from` is the visitor (behind a
// trusted front, the one its PROXY header names, and whether that front ended its TLS).
asio::awaitable<void> servePublicConnection(std::shared_ptr<const PublicPortServices> services,
                                            asio::ip::tcp::socket socket, ConnectionOrigin from,
                                            std::shared_ptr<void> slot);
// The same for a stream whose TLS handshake, if it has one, is done.
asio::awaitable<void> servePublicStream(std::shared_ptr<const PublicPortServices> services,
                                        VisitorStream stream, ConnectionOrigin from,
                                        std::shared_ptr<void> slot);

}  // namespace gateway
