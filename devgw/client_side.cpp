#include "client_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "common/platform.h"
#include "deadline.h"
#include "ids.h"
#include "protocol/messages.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr char kErrorKeyword[] = "ERROR ";
constexpr char kTokenRefused[] = "token not accepted";
constexpr char kUnknownCommand[] = "expected REGISTER or DATA";
constexpr char kTooManyTunnels[] = "too many tunnels on this gateway";
constexpr char kLineTooLong[] = "first line too long";
// REGISTER and DATA lines are about a hundred bytes; nothing more is read before the line feed.
constexpr size_t kMaxFirstLine = 4096;
// The kernel holds at most this much of the OPEN lines that a client does not read.
constexpr int kControlSendBuffer = 16 * 1024;

struct FirstLine {
  std::string line;  // up to and including its line feed
  std::string rest;  // bytes that came right behind it
};

// Reads the connection's first line, waiting for its first bytes before any buffer is held.
// Fails with kLineTooLong when kMaxFirstLine bytes bring no line feed.
asio::awaitable<Result<FirstLine>> readFirstLine(tcp::socket& socket) {
  std::string bytes;
  for (;;) {
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waited) co_return errorFrom(waited);
    const size_t old = bytes.size();
    bytes.resize(kMaxFirstLine);
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(bytes.data() + old, kMaxFirstLine - old), kNoThrow);
    bytes.resize(old + n);
    if (const size_t end = bytes.find('\n', old); end != std::string::npos)
      co_return FirstLine{bytes.substr(0, end + 1), bytes.substr(end + 1)};
    if (ec) co_return errorFrom(ec);
    if (bytes.size() >= kMaxFirstLine) co_return Error{kLineTooLong};
  }
}

std::string describe(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Writes one line, then ends the connection.
asio::awaitable<void> refuse(tcp::socket& socket, std::string reason) {
  const std::string line = kErrorKeyword + reason + "\n";
  (void)co_await asio::async_write(socket, asio::buffer(line), kNoThrow);  // closing anyway
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(socket);
}

asio::awaitable<void> serveTunnel(std::shared_ptr<GatewayState> gateway, tcp::socket socket,
                                  RegisterRequest request, std::string peer) {
  asio::error_code unset;  // the system's own size does as well, only with more kept
  socket.set_option(asio::socket_base::send_buffer_size(kControlSendBuffer), unset);
  auto tunnel = std::make_shared<Tunnel>(std::move(socket));
  tunnel->peer = peer;
  tunnel->maxQueuedLines = gateway->options.maxQueuedOpens;
  Registry& registry = gateway->registry;
  if (registry.tunnelCount() >= gateway->options.maxTunnels) {
    gateway->refusals.note("tunnel count", "tunnel refused for " + peer + ": " + kTooManyTunnels);
    co_await refuse(tunnel->control, kTooManyTunnels);
    co_return;
  }
  if (std::optional<std::string> refusal = registry.reserve(tunnel, request.subdomain)) {
    logLine("tunnel refused for " + peer + " (subdomain \"" + displaySafe(request.subdomain) +
            "\"): " + *refusal);
    co_await refuse(tunnel->control, *refusal);
    co_return;
  }
  const GatewayOptions& options = gateway->options;
  if (!options.browserAuthorization || tokenAccepted(request.token, options.tokens)) {
    registry.activate(tunnel);
    logLine("tunnel " + tunnel->subdomain + " registered for " + peer);
  } else if (!request.token.empty()) {
    registry.remove(tunnel);
    logLine("tunnel refused for " + peer + " (subdomain \"" + tunnel->subdomain + "\"): " +
            kTokenRefused);
    co_await refuse(tunnel->control, kTokenRefused);
    co_return;
  } else {
    (void)registry.awaitBrowser(tunnel);
    logLine("tunnel " + tunnel->subdomain + " for " + peer +
            " waits for authorization in the browser");
  }

  // The client sends nothing more on its control connection; reading tells when it goes away.
  char ignored[512];
  asio::error_code ended;
  for (;;) {
    auto [ec, n] = co_await tunnel->control.async_read_some(asio::buffer(ignored), kNoThrow);
    if (ec) {
      ended = ec;
      break;
    }
  }
  registry.remove(tunnel);
  closeQuietly(tunnel->control);
  std::string why = errorFrom(ended).text;
  if (tunnel->overflowed)
    why = "its client stopped reading OPEN lines (" + std::to_string(tunnel->maxQueuedLines) +
          " queued)";
  else if (tunnel->closeWhenSent)
    why = "denied in the browser";
  logLine("tunnel " + tunnel->subdomain + " closed: " + why);
}

}  // namespace

asio::awaitable<void> serveClientConnection(std::shared_ptr<GatewayState> gateway,
                                            tcp::socket socket, tcp::endpoint from,
                                            std::shared_ptr<void>) {
  const std::string peer = describe(from);
  bool evicted = false;
  std::shared_ptr<void> slot = gateway->handshakes->enter([&socket, &evicted] {
    evicted = true;
    closeQuietly(socket);
  });
  Result<FirstLine> first = Error{kEndOfStream};
  {
    Deadline limit(socket, gateway->options.headWait);
    first = co_await readFirstLine(socket);
  }
  slot.reset();  // the connection has said what it is
  if (!first.ok()) {
    if (evicted) {
      gateway->refusals.note("handshake room", "connection from " + peer +
                                                   " closed: it sent no first line while newer "
                                                   "ones waited for room");
      co_return;
    }
    if (first.error().text == kLineTooLong) {
      gateway->refusals.note("first line", "connection from " + peer + " refused: " +
                                               kLineTooLong);
      co_await refuse(socket, kLineTooLong);
      co_return;
    }
    closeQuietly(socket);
    co_return;
  }

  if (std::optional<std::string> id = dataStreamId(first.value().line)) {
    std::string early = std::move(first.value().rest);  // sent right behind the DATA line
    std::shared_ptr<PendingStream> stream = gateway->registry.claimStream(*id);
    if (!stream) {
      // Unknown, already paired or given up: nobody attaches to a stream that is not theirs.
      gateway->refusals.note("unknown stream", "data connection from " + peer +
                                                   " names no waiting stream: closed");
      closeQuietly(socket);
      co_return;
    }
    stream->data.emplace(std::move(socket));
    stream->fromData = std::move(early);
    stream->wake.cancel();
    co_return;
  }

  if (std::optional<RegisterRequest> request = parseRegister(first.value().line)) {
    co_await serveTunnel(gateway, std::move(socket), std::move(*request), peer);
    co_return;
  }
  gateway->refusals.note("unknown command", "connection from " + peer +
                                                " opened with neither REGISTER nor DATA: closed");
  co_await refuse(socket, kUnknownCommand);
}
