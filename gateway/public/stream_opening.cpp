#include "public/stream_opening.h"

#include <asio/this_coro.hpp>

#include "common/display_text.h"
#include "common/log.h"
#include "common/no_throw.h"
#include "http/pages.h"
#include "public/forwarded_stream.h"
#include "public/host_route.h"

namespace gateway {

namespace {

// The tunnel that the Host names, or the page that refuses the request (404, or 503 when too
// many requests wait for that tunnel already).
std::shared_ptr<Tunnel> tunnelFor(State& state, const std::optional<std::string>& host,
                                  const std::string& summary, std::string& refusal) {
  HostRoute route;
  if (host) route = routeOfHost(*host, state.settings.domain);
  std::shared_ptr<Tunnel> tunnel;
  if (route.kind == HostRoute::Kind::kTunnel) tunnel = state.registry.activeTunnel(route.subdomain);
  if (!tunnel) {
    const std::string shown = host ? displaySafe(*host) : "(no Host header)";
    state.refusals.note("no such tunnel",
                        "public request " + summary + " for " + shown + ": no such tunnel, 404");
    refusal = answerPage(404, "Not Found",
                         "No tunnel is registered for " + shown +
                             ". Tunnels are reached as http://<subdomain>." +
                             state.settings.domain + "/.");
    return nullptr;
  }
  const size_t waiting = state.ready->waitingRequests(*tunnel);
  if (waiting >= state.settings.maxWaitingStreams) {
    state.refusals.note("waiting streams", "public request " + summary + " for tunnel " +
                                               tunnel->subdomain +
                                               ": too many requests wait for its client, 503");
    refusal = answerPage(503, "Service Unavailable",
                         "Too many requests wait for this tunnel's client. Try again in a moment.");
    return nullptr;
  }
  return tunnel;
}

std::string streamName(State& state, const Tunnel& tunnel) {
  const uint64_t number = ++state.streamsStarted;
  return "stream " + std::to_string(number) + " " + tunnel.subdomain;
}

}  // namespace

asio::awaitable<StreamOpening> openStreamFor(std::shared_ptr<State> state,
                                             std::optional<std::string> host, std::string summary,
                                             bool mayTakeReady) {
  if (state->cluster) {
    std::optional<StreamOpening> elsewhere = co_await openStreamElsewhere(state, host, summary);
    if (elsewhere) co_return std::move(*elsewhere);
  }
  StreamOpening result;
  std::shared_ptr<Tunnel> tunnel = tunnelFor(*state, host, summary, result.refusal);
  if (!tunnel) co_return result;
  std::string name = streamName(*state, *tunnel);
  std::shared_ptr<PendingStream> stream;
  if (mayTakeReady) stream = state->ready->take(tunnel);
  const bool wasReady = stream != nullptr;
  if (!stream) {
    // Announced before the refill's streams: a local server that serves one connection at a
    // time gets this request's connection first.
    stream = state->registry.openStream(tunnel, co_await asio::this_coro::executor);
    stream->wake.expires_after(state->settings.dataWait);
  }
  ++state->metrics.streamsOpened;
  // A request that found no stream ready, or one still on its way, asks for one more.
  state->ready->refill(tunnel, !stream->data);
  // Cancelled by pairing or by the tunnel's end; a ready stream's timer runs from its OPEN.
  if (!stream->data) (void)co_await stream->wake.async_wait(kNoThrow);
  if (!tunnel->closed) state->ready->noteWait(*tunnel, stream->data.has_value());
  if (stream->data) {
    // The opened stream does not keep its tunnel's record alive.
    result.opened = OpenedStream{std::move(name), tunnel, std::move(stream), wasReady};
    co_return result;
  }
  state->registry.dropStream(*tunnel, stream->id);
  ++state->metrics.streamsFailed;
  logLine(name + " " + summary + ": no data connection, 502");
  result.refusal = answerPage(502, "Bad Gateway",
                              "The tunnel client did not open a data connection for this request "
                              "(is its local server running?).");
  co_return result;
}

}  // namespace gateway
