#include "ports/node_port.h"

#include <asio/write.hpp>

#include "cluster/node_auth.h"
#include "cluster/node_dial.h"
#include "cluster/splice.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "core/secrets.h"
#include "core/source_address.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr std::string_view kOpenCommand = "OPEN ";
constexpr std::string_view kDataCommand = "DATA ";
constexpr char kForwardedRequest[] = "forwarded request";

// A command whose proof held: what this connection's answers are bound to.
struct ProvenCommand {
  std::string secret, listenerNonce;
  NodeCommand command;
};

std::string acceptanceOf(const ProvenCommand& proven) {
  return composeNodeAcceptance(proven.secret, proven.listenerNonce, proven.command);
}

asio::awaitable<void> refuse(tcp::socket& socket, const ProvenCommand& proven, int status,
                             const std::string& reason) {
  const std::string lines =
      composeNodeRefusal(proven.secret, proven.listenerNonce, proven.command, status, reason);
  (void)co_await asio::async_write(socket, asio::buffer(lines), kNoThrow);  // ending anyway
  endConnection(socket);
}

// Opens a stream of a tunnel of this node for another node's visitor, on the path its own
// visitors' requests take: the oldest ready stream, or OPEN to the client and the wait for its
// data connection. A new stream would wait behind the ready ones at a local server that serves
// one connection at a time; one gone stale is sent again by the visitor's node, as its own are.
asio::awaitable<void> serveOpen(std::shared_ptr<const NodePortServices> services,
                                tcp::socket socket, std::string subdomain, ProvenCommand proven) {
  std::shared_ptr<Tunnel> tunnel =
      services->cluster->serving() ? services->registry->activeTunnel(subdomain) : nullptr;
  // A tunnel being handed to the next process of an upgrade writes no OPEN line here, and one
  // queued would be lost with this process: the visitor's node asks again, which reaches the
  // next process.
  if (!tunnel || tunnel->paused) {
    co_await refuse(socket, proven, 404, "no such tunnel on this node");
    co_return;
  }
  TunnelStream opened = co_await services->opener->open(
      tunnel, StreamAsk{.mayTakeReady = true, .refillsReady = false}, kForwardedRequest);
  if (opened.outcome == TunnelStream::Outcome::kTooManyWaiting) {
    co_await refuse(socket, proven, 503, "too many requests wait for this tunnel's client");
    co_return;
  }
  if (opened.outcome != TunnelStream::Outcome::kOpened) {
    co_await refuse(socket, proven, 502, "no data connection from the tunnel's client");
    co_return;
  }
  std::shared_ptr<PendingStream> stream = std::move(opened.stream);
  const std::string acceptance = acceptanceOf(proven);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(acceptance), kNoThrow);
  if (ec) {
    resetConnection(*stream->data);
    closeQuietly(socket);
    co_return;
  }
  // What the client sent behind its DATA line goes on to the visitor's node first.
  (void)co_await splice(std::move(socket), std::move(*stream->data), std::move(stream->fromData),
                        "");
}

// Pairs a data connection that reached another node with its stream waiting here.
asio::awaitable<void> serveData(std::shared_ptr<const NodePortServices> services,
                                tcp::socket socket, std::string id, ProvenCommand proven,
                                std::string early) {
  std::shared_ptr<PendingStream> stream = services->registry->claimStream(id);
  if (!stream) {
    services->telemetry->refusals.note(
        Refusal::kUnknownStream,
        "a data connection passed on by another node names no waiting stream");
    co_await refuse(socket, proven, 502, "no such stream");
    co_return;
  }
  const std::string acceptance = acceptanceOf(proven);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(acceptance), kNoThrow);
  if (ec) {
    closeQuietly(socket);
    stream->wake.cancel();  // its request learns at once that no data came
    co_return;
  }
  stream->pair(std::move(socket), std::move(early));
}

}  // namespace

asio::awaitable<void> serveNodeConnection(std::shared_ptr<const NodePortServices> services,
                                          tcp::socket socket, tcp::endpoint from,
                                          std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  const std::string peer = endpointText(from);
  RefusalLog& refusals = services->telemetry->refusals;
  // A node proves itself in one round trip; until it has, the connection holds a place among
  // the few unproven ones, and the oldest of the source holding the most gives way when room
  // is needed.
  bool evicted = false;
  std::shared_ptr<void> unproven =
      services->unproven->enter(countedSource(from.address()), [&socket, &evicted] {
        evicted = true;
        closeQuietly(socket);
      });
  const std::string& secret = services->cluster->settings().nodeSecret;
  const std::string mine = newSecretId();
  const std::string greeting = composeNodeGreeting(mine);
  Result<NodeLine> first = Error{kEndOfStream};
  {
    Deadline limit(socket, services->proofWait);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(greeting), kNoThrow);
    if (!ec) first = co_await readNodeLine(socket);
  }
  unproven.reset();
  if (evicted) {
    refusals.note(Refusal::kNodeProofRoom,
                  "node-to-node connection from " + peer +
                      " closed: its source held the most connections not yet proven while newer "
                      "ones waited for room");
    co_return;
  }
  std::optional<NodeCommand> command;
  if (first.ok()) command = parseNodeCommand(first.value().line);
  if (!command || !provenCommand(secret, mine, *command)) {
    refusals.note(Refusal::kNodeProof,
                  "node-to-node connection from " + peer +
                      " closed: it did not prove it knows the cluster's secret in time");
    closeQuietly(socket);
    co_return;
  }
  ProvenCommand proven{secret, mine, std::move(*command)};
  const std::string text = proven.command.command;
  if (text.rfind(kOpenCommand, 0) == 0) {
    co_await serveOpen(services, std::move(socket), text.substr(kOpenCommand.size()),
                       std::move(proven));
  } else if (text.rfind(kDataCommand, 0) == 0) {
    co_await serveData(services, std::move(socket), text.substr(kDataCommand.size()),
                       std::move(proven), std::move(first.value().rest));
  } else {
    co_await refuse(socket, proven, 502, "unknown command");
  }
}

}  // namespace gateway
