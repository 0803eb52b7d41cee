/*
 * Carries one client's tunnel from its registration to its end on a single coroutine. The name is
 * reserved first; then the tunnel is activated, refused for its token, or left waiting for the
 * browser. After that the coroutine just reads the control connection until it fails, and removes
 * the tunnel from the registry.
 */
#include "clients/tunnel_life.h"

#include <asio/write.hpp>

#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "tunnels/secrets.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr char kTokenRefused[] = "token not accepted";
constexpr char kTooManyTunnels[] = "too many tunnels on this gateway";
// The kernel holds at most this much of the OPEN lines that a client does not read.
constexpr int kControlSendBuffer = 16 * 1024;

}  // namespace

// The socket is taken by reference, so the caller must keep it alive until this has finished. A
// failed write is ignored because the connection ends either way.
asio::awaitable<void> refuseClient(tcp::socket& socket, std::string reason) {
  const std::string line = kErrorKeyword + reason + "\n";
  (void)co_await asio::async_write(socket, asio::buffer(line), kNoThrow);  // ending anyway
  endConnection(socket);
}

asio::awaitable<void> serveTunnel(std::shared_ptr<State> state, tcp::socket socket,
                                  RegisterRequest request, std::string peer) {
  asio::error_code unset;  // the system's own size does as well, only with more kept
  socket.set_option(asio::socket_base::send_buffer_size(kControlSendBuffer), unset);
  // The tunnel owns the socket from here on, so later steps reach it through tunnel->control.
  auto tunnel = std::make_shared<Tunnel>(std::move(socket));
  tunnel->peer = peer;
  tunnel->maxQueuedLines = state->settings.maxQueuedOpens;
  Registry& registry = state->registry;
  // Checked before the reservation, so this tunnel is not in the count and there is nothing to
  // remove on refusal.
  if (registry.tunnelCount() >= state->settings.maxTunnels) {
    state->refusals.note("tunnel count", "tunnel refused for " + peer + ": " + kTooManyTunnels);
    co_await refuseClient(tunnel->control, kTooManyTunnels);
    co_return;
  }
  // Once this succeeds the registry holds the tunnel, and each way out below must remove it.
  if (std::optional<std::string> refusal = registry.reserve(tunnel, request.subdomain)) {
    logLine("tunnel refused for " + peer + " (subdomain \"" + displaySafe(request.subdomain) +
            "\"): " + *refusal);
    co_await refuseClient(tunnel->control, *refusal);
    co_return;
  }
  const Settings& settings = state->settings;
  // Without browser authorization the tunnel is activated whatever its token; with it, an accepted
  // token skips the browser.
  if (!settings.browserAuthorization || tokenAccepted(request.token, settings.tokens)) {
    registry.activate(tunnel);
    logLine("tunnel " + tunnel->subdomain + " registered for " + peer);
  } else if (!request.token.empty()) {
    // Removed before the refusal is written, so a client slow to read it does not keep the name.
    registry.remove(tunnel);
    logLine("tunnel refused for " + peer + " (subdomain \"" + tunnel->subdomain + "\"): " +
            kTokenRefused);
    co_await refuseClient(tunnel->control, kTokenRefused);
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
    // Runs for waiting tunnels as well as active ones, so a client that leaves before anyone
    // answers also gives up its place. Bytes that do arrive are overwritten unread.
    auto [ec, n] = co_await tunnel->control.async_read_some(asio::buffer(ignored), kNoThrow);
    if (ec) {
      ended = ec;
      break;
    }
  }
  registry.remove(tunnel);
  closeQuietly(tunnel->control);
  // The socket's error is the default reason; the flags below replace it when the gateway itself
  // caused the end, with overflow taking precedence.
  std::string why = errorFrom(ended).text;
  if (tunnel->overflowed)
    why = "its client stopped reading OPEN lines (" + std::to_string(tunnel->maxQueuedLines) +
          " queued)";
  else if (tunnel->closeWhenSent)
    why = "denied in the browser";
  logLine("tunnel " + tunnel->subdomain + " closed: " + why);
}

}  // namespace gateway
