#include "ports/tunnel_life.h"

#include <asio/write.hpp>

#include "ports/admission.h"
#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "core/source_address.h"
#include "ports/stored_tunnels.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// The kernel holds at most this much of the OPEN lines that a client does not read.
constexpr int kControlSendBuffer = 16 * 1024;

}  // namespace

void limitControlSendBuffer(tcp::socket& control) {
  asio::error_code unset;  // the system's own size does as well, only with more kept
  control.set_option(asio::socket_base::send_buffer_size(kControlSendBuffer), unset);
}

asio::awaitable<void> refuseClient(tcp::socket& socket, std::string reason) {
  const std::string line = kErrorKeyword + reason + "\n";
  (void)co_await asio::async_write(socket, asio::buffer(line), kNoThrow);  // ending anyway
  endConnection(socket);
}

asio::awaitable<void> serveTunnel(std::shared_ptr<const ClientPortServices> services,
                                  tcp::socket socket, RegisterRequest request, tcp::endpoint from) {
  auto tunnel = std::make_shared<Tunnel>(std::move(socket));
  limitControlSendBuffer(tunnel->control);
  const std::string peer = endpointText(from);
  tunnel->peer = peer;
  tunnel->source = countedSource(from.address());
  const Settings& settings = *services->settings;
  tunnel->maxQueuedLines = settings.maxQueuedOpens;
  Registry& registry = *services->registry;
  RefusalLog& refusals = services->telemetry->refusals;
  const TokenDigests& accepted = *services->acceptedTokens;
  if (std::optional<AdmissionRefusal> refusal =
          admissionRefusal(settings, accepted, registry, tunnel->source, request.token)) {
    refusals.note(refusal->cause, "tunnel refused for " + peer + ": " + refusal->reason);
    co_await refuseClient(tunnel->control, refusal->reason);
    co_return;
  }
  // Only a listed token is kept: it is what reserved and kept names are given to.
  if (hasListedToken(accepted, request.token)) tunnel->token = request.token;
  std::optional<NameRefusal> refusal = co_await services->names->claim(tunnel, request.subdomain);
  if (refusal) {
    // One line per cause: a client that polls for a name must not flood the log.
    refusals.note(refusal->cause, "tunnel refused for " + peer + " (subdomain \"" +
                                             displaySafe(request.subdomain) +
                                             "\"): " + refusal->reason);
    co_await refuseClient(tunnel->control, refusal->reason);
    co_return;
  }
  if (!settings.browserAuthorization || !tunnel->token.empty()) {
    registry.activate(tunnel);
    logLine("tunnel " + tunnel->subdomain + " registered for " + peer);
  } else {
    (void)registry.awaitBrowser(tunnel, settings.browserWait);
    logLine("tunnel " + tunnel->subdomain + " for " + peer +
            " waits for authorization in the browser");
  }

  co_await liveTunnel(std::move(services), std::move(tunnel));
}

asio::awaitable<void> liveTunnel(std::shared_ptr<const ClientPortServices> services,
                                 std::shared_ptr<Tunnel> tunnel) {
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
  if (tunnel->handedOver) {
    // The next process serves it now: its name and the streams it announced stay for the
    // drain, and nothing is said to its client.
    services->ready->end(*tunnel);
    co_return;
  }
  services->names->release(tunnel);
  services->ready->end(*tunnel);
  // The manager's copy would hold the connection open after this process closes its own.
  if (services->stored) services->stored->forget(*tunnel);
  closeQuietly(tunnel->control);
  std::string why = errorFrom(ended).text;
  if (tunnel->overflowed)
    why = "its client stopped reading OPEN lines (" + std::to_string(tunnel->maxQueuedLines) +
          " queued)";
  else if (tunnel->closeWhenSent)
    why = tunnel->closingReason;
  logLine("tunnel " + tunnel->subdomain + " closed: " + why);
}

}  // namespace gateway
