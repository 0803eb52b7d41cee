// Opening TCP connections by address text ("host:port", "[::1]:port", service names allowed):
// the one place that resolves names, keeps resolved addresses and races them. A lookup that
// hangs holds up nothing but the connection waiting for it. The caller owns the socket it gets
// and closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at the last colon; brackets around an IPv6 host are removed.
Result<HostPort> splitAddress(const std::string& address);

// Resolves the address and tries its addresses in the resolver's order until one accepts. The
// next address is started when the previous one fails, or after a short head start while it is
// still pending (a refused connection can take seconds on some systems); the first to accept
// wins and the rest are closed. With a limit, resolution and connecting together end with a
// time-out error when it passes; a lookup still running then is abandoned. The socket comes
// tuned (no-delay, keep-alive).
asio::awaitable<Result<asio::ip::tcp::socket>> connectTcp(
    std::string address, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The same race over addresses already resolved, tried in the order given; `name` stands for
// them in error texts.
asio::awaitable<Result<asio::ip::tcp::socket>> connectEndpoints(
    std::string name, std::vector<asio::ip::tcp::endpoint> endpoints,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Like connectTcp without a limit, but to the address that accepted the last successful
// connection to the same address text, kept for the run: every stream connects to the same
// place, and resolving the name anew for each would double the cost of a short stream. Of a
// name with several addresses (localhost is often ::1 and 127.0.0.1) only the one the server
// listens on is kept, so a stream makes no refused attempt, and waits out no head start, on
// another first. The kept address is only a first try; when it does not accept, the name is
// resolved again and that answer decides; connections that need the same name meanwhile share
// one lookup. Call it from one thread only. With `fastOpen`, a connection to the kept address
// asks for TCP Fast Open, so that its first write can ride in its SYN; the connection may then
// be reported open before the server answered, and a server that is gone shows in the first
// read or write instead.
asio::awaitable<Result<asio::ip::tcp::socket>> connectKnown(std::string address,
                                                            bool fastOpen = false);

// Closes a socket, ignoring errors; a pending read or write on it then fails.
void closeQuietly(asio::ip::tcp::socket& socket);

// Ends a connection that is done with: the peer reads everything written so far, then its end
// (a FIN, not a reset), and the socket is closed.
void endConnection(asio::ip::tcp::socket& socket);

// Ends a connection that failed: the peer gets a reset, not an end it could take for a whole
// message, and gives up on it at once. Bytes not yet sent are dropped.
void resetConnection(asio::ip::tcp::socket& socket);

// "127.0.0.1:80", "[::1]:5555": an endpoint as an address text, brackets around IPv6.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);
