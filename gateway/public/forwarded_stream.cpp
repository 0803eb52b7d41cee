/*
 * Looks for the requested tunnel on another node and, when the cluster gives an address, asks that
 * node for a stream. Nothing is returned when the Host names no tunnel, this node has it active or
 * no address is found, and openStreamFor then goes on to its local lookup. Once an address is
 * known the result is final: an opened stream or a refusal page.
 */
#include "public/forwarded_stream.h"

#include <asio/this_coro.hpp>

#include "cluster/cluster.h"
#include "cluster/node_link.h"
#include "common/log.h"
#include "http/pages.h"
#include "public/host_route.h"

namespace gateway {

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Bad Gateway";
  }
}

}  // namespace

asio::awaitable<std::optional<StreamOpening>> openStreamElsewhere(std::shared_ptr<State> state,
                                                                  std::optional<std::string> host,
                                                                  std::string summary) {
  if (!host) co_return std::nullopt;
  const HostRoute route = routeOfHost(*host, state->settings.domain);
  if (route.kind != HostRoute::Kind::kTunnel) co_return std::nullopt;
  // Checked before the cluster, so a tunnel active here costs no lookup.
  if (state->registry.activeTunnel(route.subdomain)) co_return std::nullopt;
  Cluster& cluster = *state->cluster;
  std::optional<std::string> address = co_await cluster.nodeAddressOf(route.subdomain);
  if (!address) co_return std::nullopt;
  // Even from a node cut off from the store, whose routes may be stale: the node it reaches
  // serves only a tunnel it holds under a live lease, so no other client can answer.
  StreamOpening result;
  ++cluster.counters.forwardedRequests;
  const uint64_t number = ++state->streamsStarted;
  std::string name = "stream " + std::to_string(number) + " " + route.subdomain + " via " + *address;
  NodeAnswer answer = co_await askNode(state, *address, "OPEN " + route.subdomain);
  if (!answer.stream) {
    logLine(name + " " + summary + ": " + answer.reason + ", " + std::to_string(answer.status));
    result.refusal = answerPage(answer.status, reasonPhrase(answer.status),
                                "The gateway node that holds this tunnel could not open a stream "
                                "for this request: " + answer.reason + ".");
    co_return result;
  }
  auto stream = std::make_shared<PendingStream>(co_await asio::this_coro::executor);
  // The data connection is already there, so this stream is never announced or waited for here.
  stream->data.emplace(std::move(answer.stream->socket));
  stream->fromData = std::move(answer.stream->early);
  // The tunnel pointer is empty, so takeKept never matches it: a kept stream from another node is
  // closed at the next request.
  result.opened = OpenedStream{std::move(name), std::weak_ptr<Tunnel>(), std::move(stream)};
  co_return result;
}

}  // namespace gateway
