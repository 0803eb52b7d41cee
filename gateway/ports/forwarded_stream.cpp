#include "ports/forwarded_stream.h"

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "http/pages.h"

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

asio::awaitable<std::optional<StreamOpening>> openStreamElsewhere(
    std::shared_ptr<const PublicPortServices> services, std::string subdomain,
    std::string summary) {
  if (services->registry->activeTunnel(subdomain)) co_return std::nullopt;
  Cluster& cluster = *services->cluster;
  std::optional<std::string> address = co_await cluster.nodeAddressOf(subdomain);
  if (!address) co_return std::nullopt;
  // Even from a node cut off from the store, whose routes may be stale: the node it reaches
  // serves only a tunnel it holds under a live lease, so no other client can answer.
  StreamOpening result;
  ++cluster.counters.forwardedRequests;
  std::string name = services->opener->nextStreamName() + " " + subdomain + " via " + *address;
  NodeAnswer answer = co_await askNode(services->nodeLink, *address, "OPEN " + subdomain);
  if (!answer.stream && answer.status == 404) {
    // That node opened nothing: its tunnel may be passing to the next process of an upgrade
    // there, which a new connection reaches. Once, so that a stale route costs one more ask.
    NodeAnswer again = co_await askNode(services->nodeLink, *address, "OPEN " + subdomain);
    answer = std::move(again);
  }
  if (!answer.stream) {
    logLine(name + " " + summary + ": " + answer.reason + ", " + std::to_string(answer.status));
    result.refusal = answerPage(answer.status, reasonPhrase(answer.status),
                                "The gateway node that holds this tunnel could not open a stream "
                                "for this request: " + answer.reason + ".");
    co_return result;
  }
  auto stream = std::make_shared<PendingStream>(co_await asio::this_coro::executor);
  stream->pair(std::move(answer.stream->socket), std::move(answer.stream->early));
  // The holding node gives its oldest ready stream when it has one, and only it could tell:
  // taken as one that may have sat idle.
  result.opened = OpenedStream{std::move(name), std::weak_ptr<Tunnel>(), std::move(stream),
                               /*wasReady=*/true};
  co_return result;
}

}  // namespace gateway
