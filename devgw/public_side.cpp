#include "public_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "common/platform.h"
#include "deadline.h"
#include "http_head.h"
#include "relay.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 4096;

enum class HeadOutcome { kComplete, kTooLarge, kEnded, kTimedOut };

// Reads until the head is complete; `bytes` then holds the head and whatever followed it.
asio::awaitable<HeadOutcome> readHead(tcp::socket& socket, std::string& bytes,
                                      std::chrono::milliseconds limit) {
  // Cancelled rather than closed at the deadline, so that the visitor still gets the 408 page.
  Deadline deadline(socket, limit, Deadline::OnExpiry::kCancel);
  for (;;) {
    // No buffer is held for a connection that has not sent anything (yet).
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waited) co_return deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded;
    const size_t old = bytes.size();
    bytes.resize(old + kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(bytes.data() + old, kReadChunk),
                                                   kNoThrow);
    bytes.resize(old + n);
    const size_t from = old >= 3 ? old - 3 : 0;
    if (n > 0 && headEnd(std::string_view(bytes).substr(from))) co_return HeadOutcome::kComplete;
    if (bytes.size() >= kMaxHeadSize) co_return HeadOutcome::kTooLarge;
    if (ec) co_return deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded;
  }
}

// Sends one of the gateway's own pages and ends the connection.
asio::awaitable<void> answer(tcp::socket& socket, int status, std::string_view reason,
                             std::string message) {
  const std::string page = answerPage(status, reason, message);
  (void)co_await asio::async_write(socket, asio::buffer(page), kNoThrow);  // closing anyway
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(socket);
}

}  // namespace

asio::awaitable<void> servePublicConnection(std::shared_ptr<GatewayState> gateway,
                                            tcp::socket socket, std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  tuneSocket(socket);
  std::string bytes;
  const HeadOutcome outcome = co_await readHead(socket, bytes, gateway->options.headWait);
  switch (outcome) {
    case HeadOutcome::kComplete:
      break;
    case HeadOutcome::kTooLarge:
      co_await answer(socket, 431, "Request Header Fields Too Large",
                      "The request head is larger than 64 KiB.");
      co_return;
    case HeadOutcome::kTimedOut:
      co_await answer(socket, 408, "Request Timeout", "The request head did not arrive in time.");
      co_return;
    case HeadOutcome::kEnded:
      closeQuietly(socket);
      co_return;
  }

  bytes.shrink_to_fit();  // a request may wait long for its data connection: keep it small
  const std::string_view head = std::string_view(bytes).substr(0, *headEnd(bytes));
  const std::string summary = requestSummary(head);
  const std::optional<std::string> host = hostHeader(head);
  HostRoute route;
  if (host) route = routeOfHost(*host, gateway->options.domain);
  std::shared_ptr<Tunnel> tunnel;
  if (route.kind == HostRoute::Kind::kTunnel) tunnel = gateway->registry.activeTunnel(route.subdomain);
  if (!tunnel) {
    // Named first: g++ 12 mishandles a conditional inside a co_await's operands.
    std::string shown = "(no Host header)";
    if (host) shown = displaySafe(*host);
    gateway->refusals.note("no such tunnel",
                           "public request " + summary + " for " + shown + ": no such tunnel, 404");
    std::string message = "No tunnel is registered for " + shown +
                          ". Tunnels are reached as http://<subdomain>." +
                          gateway->options.domain + "/.";
    co_await answer(socket, 404, "Not Found", std::move(message));
    co_return;
  }

  if (tunnel->pendingStreams.size() >= gateway->options.maxWaitingStreams) {
    gateway->refusals.note("waiting streams", "public request " + summary + " for tunnel " +
                                                  tunnel->subdomain +
                                                  ": too many requests wait for its client, 503");
    co_await answer(socket, 503, "Service Unavailable",
                    "Too many requests wait for this tunnel's client. Try again in a moment.");
    co_return;
  }

  const uint64_t number = ++gateway->streamsStarted;
  const std::string name = "stream " + std::to_string(number) + " " + tunnel->subdomain + " " +
                           summary;
  std::shared_ptr<PendingStream> stream =
      gateway->registry.openStream(tunnel, socket.get_executor());
  stream->wake.expires_after(gateway->options.dataWait);
  (void)co_await stream->wake.async_wait(kNoThrow);  // cancelled by pairing or by the tunnel's end
  if (!stream->data) {
    gateway->registry.dropStream(tunnel, stream->id);
    logLine(name + ": no data connection, 502");
    co_await answer(socket, 502, "Bad Gateway",
                    "The tunnel client did not open a data connection for this request (is its "
                    "local server running?).");
    co_return;
  }

  tunnel.reset();  // the stream does not keep its tunnel's record alive
  const RelayCounts counts = co_await relayStream(std::move(socket), std::move(*stream->data),
                                                  std::move(bytes), std::move(stream->fromData));
  logLine(name + ": " + std::to_string(counts.toData) + " bytes in, " +
          std::to_string(counts.toPublic) + " bytes out");
}
