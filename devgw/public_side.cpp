#include "public_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "deadline.h"
#include "gateway_pages.h"
#include "http_exchange.h"
#include "http_head.h"
#include "relay.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 4096;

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

// Finds the tunnel that the request's Host names, or answers the refusal itself (404, or 503
// when too many requests wait for that tunnel already) and returns none.
asio::awaitable<std::shared_ptr<Tunnel>> tunnelFor(const std::shared_ptr<GatewayState>& gateway,
                                                   tcp::socket& socket,
                                                   std::optional<std::string> host,
                                                   std::string summary) {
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
    co_return nullptr;
  }
  if (tunnel->pendingStreams.size() >= gateway->options.maxWaitingStreams) {
    gateway->refusals.note("waiting streams", "public request " + summary + " for tunnel " +
                                                  tunnel->subdomain +
                                                  ": too many requests wait for its client, 503");
    co_await answer(socket, 503, "Service Unavailable",
                    "Too many requests wait for this tunnel's client. Try again in a moment.");
    co_return nullptr;
  }
  co_return tunnel;
}

// Announces a stream on the tunnel and waits for its data connection; without one in time,
// answers 502 itself and returns none.
asio::awaitable<std::shared_ptr<PendingStream>> openDataSide(
    const std::shared_ptr<GatewayState>& gateway, tcp::socket& socket,
    std::shared_ptr<Tunnel> tunnel, std::string name) {
  std::shared_ptr<PendingStream> stream =
      gateway->registry.openStream(tunnel, socket.get_executor());
  stream->wake.expires_after(gateway->options.dataWait);
  (void)co_await stream->wake.async_wait(kNoThrow);  // cancelled by pairing or by the tunnel's end
  if (stream->data) co_return stream;
  gateway->registry.dropStream(tunnel, stream->id);
  logLine(name + ": no data connection, 502");
  co_await answer(socket, 502, "Bad Gateway",
                  "The tunnel client did not open a data connection for this request (is its "
                  "local server running?).");
  co_return nullptr;
}

// Whether the request is for the gateway's own pages rather than a tunnel.
bool isForGatewayPages(const GatewayState& gateway, const std::optional<std::string>& host) {
  return host && routeOfHost(*host, gateway.options.domain).kind == HostRoute::Kind::kGatewayPages;
}

std::string streamName(GatewayState& gateway, const Tunnel& tunnel, const std::string& summary) {
  const uint64_t number = ++gateway.streamsStarted;
  return "stream " + std::to_string(number) + " " + tunnel.subdomain + " " + summary;
}

struct OpenedStream {
  std::string name;                       // for the log
  std::shared_ptr<PendingStream> stream;  // its data connection is there
};

// Routes the request to the tunnel its Host names, announces the stream and waits for its data
// connection; none when one of the gateway's pages (404, 503, 502) answered instead.
asio::awaitable<std::optional<OpenedStream>> openStreamFor(
    const std::shared_ptr<GatewayState>& gateway, tcp::socket& socket,
    std::optional<std::string> host, std::string summary) {
  std::shared_ptr<Tunnel> tunnel = co_await tunnelFor(gateway, socket, std::move(host), summary);
  if (!tunnel) co_return std::nullopt;
  std::string name = streamName(*gateway, *tunnel, summary);
  // Moved on: the stream does not keep its tunnel's record alive.
  std::shared_ptr<PendingStream> stream =
      co_await openDataSide(gateway, socket, std::move(tunnel), name);
  if (!stream) co_return std::nullopt;
  co_return OpenedStream{std::move(name), std::move(stream)};
}

void logCounts(const std::string& name, const RelayCounts& counts) {
  logLine(name + ": " + std::to_string(counts.toData) + " bytes in, " +
          std::to_string(counts.toPublic) + " bytes out");
}

// The whole connection is one stream, routed by its first request.
asio::awaitable<void> serveAsOneStream(std::shared_ptr<GatewayState> gateway, tcp::socket socket) {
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
    case HeadOutcome::kRefused:  // this reader refuses nothing
    case HeadOutcome::kEnded:
      closeQuietly(socket);
      co_return;
  }

  bytes.shrink_to_fit();  // a request may wait long for its data connection: keep it small
  const std::string_view head = std::string_view(bytes).substr(0, *headEnd(bytes));
  const std::string summary = requestSummary(head);
  const std::optional<std::string> host = hostHeader(head);
  if (isForGatewayPages(*gateway, host)) {
    const size_t headSize = head.size();
    co_await serveGatewayPages(gateway, socket, std::move(bytes), headSize);
    co_return;
  }
  std::optional<OpenedStream> opened = co_await openStreamFor(gateway, socket, host, summary);
  if (!opened) co_return;
  PendingStream& stream = *opened->stream;
  const RelayCounts counts = co_await relayStream(std::move(socket), std::move(*stream.data),
                                                  std::move(bytes), std::move(stream.fromData));
  logCounts(opened->name, counts);
}

// Each request is a stream of its own, routed by its own Host header; the connection stays open
// for the next one as long as both the request and its answer allow it.
asio::awaitable<void> serveStreamPerRequest(std::shared_ptr<GatewayState> gateway,
                                            tcp::socket socket) {
  std::string unread;  // what the visitor sent beyond the requests carried so far
  for (bool first = true;; first = false) {
    RequestStart start = co_await readRequestStart(socket, unread, gateway->options.headWait);
    switch (start.outcome) {
      case HeadOutcome::kComplete:
        break;
      case HeadOutcome::kTooLarge:
        co_await answer(socket, 431, "Request Header Fields Too Large",
                        "The request head is larger than 64 KiB.");
        co_return;
      case HeadOutcome::kRefused:
        gateway->refusals.note("framing", "public request refused, 400: " + start.refusal);
        co_await answer(socket, 400, "Bad Request",
                        "The request's framing is invalid or ambiguous.");
        co_return;
      case HeadOutcome::kTimedOut:
        // An idle kept-alive connection just ends; a head that started late gets its page.
        if (first || !unread.empty()) {
          co_await answer(socket, 408, "Request Timeout",
                          "The request head did not arrive in time.");
          co_return;
        }
        [[fallthrough]];
      case HeadOutcome::kEnded:
        closeQuietly(socket);
        co_return;
    }

    const std::string summary = requestSummary(start.bytes);
    const std::optional<std::string> host = start.framing->requestHead().host;
    if (isForGatewayPages(*gateway, host)) {  // answered on a connection of their own
      const size_t headSize = *headEnd(start.bytes);
      co_await serveGatewayPages(gateway, socket, start.bytes + unread, headSize);
      co_return;
    }
    std::optional<OpenedStream> opened = co_await openStreamFor(gateway, socket, host, summary);
    if (!opened) co_return;
    PendingStream& stream = *opened->stream;
    const ExchangeEnd end = co_await carryExchange(socket, unread, std::move(*stream.data),
                                                   std::move(start), std::move(stream.fromData));
    logCounts(opened->name, end.counts);
    if (!end.keepOpen) {
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      closeQuietly(socket);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> servePublicConnection(std::shared_ptr<GatewayState> gateway,
                                            tcp::socket socket, tcp::endpoint,
                                            std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  if (gateway->options.streamPerRequest) {
    co_await serveStreamPerRequest(std::move(gateway), std::move(socket));
  } else {
    co_await serveAsOneStream(std::move(gateway), std::move(socket));
  }
}
