#include "ports/data_pass_on.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>

#include "cluster/splice.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "core/source_address.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr char kDataCommand[] = "DATA ";
// A client sends nothing behind its DATA line before its request comes; whatever a caller
// sends meanwhile is kept for the stream up to this much, and the rest waits in the socket.
constexpr size_t kMostKeptWhilePassing = 4096;

struct PassOn {  // shared by the pass-on and the watch on its caller
  explicit PassOn(tcp::socket data) : caller(std::move(data)), link(caller.get_executor()) {}
  tcp::socket caller, link;
  std::string early;     // for the other node, in the order the caller sent it
  bool watching = true;  // cleared when the other node has answered
  bool callerLeft = false;
  // asio 1.22 takes no channel of an error code alone: the flag says nothing.
  asio::experimental::channel<void(asio::error_code, bool)> watchDone{caller.get_executor(), 1};
};

// Reads what the caller sends while its pass-on waits, and ends the pass-on by closing its link
// as soon as the caller leaves: nothing waits for a node on behalf of nobody.
asio::awaitable<void> watchCaller(std::shared_ptr<PassOn> p) {
  while (p->watching && p->early.size() < kMostKeptWhilePassing) {
    auto [waited] = co_await p->caller.async_wait(tcp::socket::wait_read, kNoThrow);
    if (!p->watching) break;
    asio::error_code ec = waited;
    if (!ec) {
      const size_t had = p->early.size();
      p->early.resize(kMostKeptWhilePassing);  // the bytes are there to read: no wait holds it
      auto [readError, n] = co_await p->caller.async_read_some(
          asio::buffer(p->early.data() + had, kMostKeptWhilePassing - had), kNoThrow);
      p->early.resize(had + n);
      if (!p->watching) break;
      ec = readError;
    }
    if (ec) {  // an end or a failure: the caller is gone
      p->callerLeft = true;
      closeQuietly(p->link);
      break;
    }
  }
  p->watchDone.try_send(asio::error_code{}, true);  // room for one: never waits
}

}  // namespace

asio::awaitable<void> passDataConnection(std::shared_ptr<const ClientPortServices> services,
                                         tcp::socket data, std::string id, std::string address,
                                         std::string early, tcp::endpoint from) {
  const std::string peer = endpointText(from);
  auto p = std::make_shared<PassOn>(std::move(data));
  p->early = std::move(early);
  bool evicted = false;
  std::shared_ptr<void> place =
      services->passOns->enter(countedSource(from.address()), [p, &evicted] {
        evicted = true;
        closeQuietly(p->caller);
        closeQuietly(p->link);
      });
  ++services->cluster->counters.forwardedDataConnections;
  asio::error_code ignored;
  // Opened before the watch can close it: the dial never reopens a closed socket, so a caller
  // that leaves at once ends it before it starts.
  p->link.open(tcp::v4(), ignored);
  asio::co_spawn(p->caller.get_executor(), watchCaller(p), asio::detached);
  const std::chrono::milliseconds answerWait = services->nodeLink.roundTripWait;
  NodeReply reply =
      co_await askNodeOver(p->link, services->nodeLink, address, kDataCommand + id, answerWait);
  place.reset();
  p->watching = false;
  p->caller.cancel(ignored);
  (void)co_await p->watchDone.async_receive(kNoThrow);
  if (evicted || p->callerLeft || !reply.accepted) {
    if (evicted) {
      services->telemetry->refusals.note(
          Refusal::kPassOnRoom, "data connection from " + peer +
                                    " for another node's stream closed: its source had the "
                                    "most on their way while newer ones waited for room");
    } else if (!p->callerLeft) {
      services->telemetry->refusals.note(Refusal::kPassedDataConnection,
                                         "data connection from " + peer +
                                             " for another node's stream: " + reply.reason +
                                             "; closed");
    }
    closeQuietly(p->link);
    closeQuietly(p->caller);
    co_return;
  }
  const SpliceCounts counts = co_await splice(std::move(p->caller), std::move(p->link),
                                              std::move(reply.early), std::move(p->early));
  logLine("data connection from " + peer + " passed on to " + address + ": " +
          std::to_string(counts.aToB) + " bytes in, " + std::to_string(counts.bToA) + " bytes out");
}

}  // namespace gateway
