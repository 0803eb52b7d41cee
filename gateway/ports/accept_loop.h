// Accepting a listener's connections: each is admitted by its side's budget (counted by the
// visitor's address, which a trusted front's PROXY header gives), or refused at once with the
// side's short answer, and served by the side's own task. Used on the gateway's io_context
// thread; each loop runs until its listener is closed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/telemetry.h"
#include "limits/budget.h"
#include "stream/proxy_header.h"

namespace gateway {

// Serves one admitted connection from `from` until it ends; `slot` is its place in the budget.
using Serve = std::function<asio::awaitable<void>(
    asio::ip::tcp::socket socket, ConnectionOrigin from, std::shared_ptr<void> slot)>;

// One listener of the gateway: whom it serves, its budget, and what a refused connection is
// told.
struct Side {
  Serve serve;
  bool acceptedAreTuned = false;  // the listener's no-delay and keep-alive carry over
  std::string what;  // "public", "public TLS", "tunnel client", "authorization page"
  std::shared_ptr<ConnectionBudget> budget;  // none: the side bounds its connections itself
  std::string refusal;  // written without waiting, then the connection is closed (may be empty)
  // Whose connections start with a PROXY header (-trusted-proxy or -trusted-client-proxy); none
  // when empty.
  std::vector<asio::ip::address> fronts;
  std::chrono::milliseconds headerWait{30000};  // how long a front may take to send its header
};

// Accepts until the listener is closed. When the process runs out of descriptors it backs off
// for a moment instead of spinning, and logs that once per shortage. The telemetry must outlive
// the loop.
asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Side side,
                                 std::shared_ptr<Telemetry> telemetry);

}  // namespace gateway
