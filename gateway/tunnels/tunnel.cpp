#include "tunnels/tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "common/net.h"
#include "common/no_throw.h"

namespace gateway {

namespace {

asio::awaitable<void> drainOutbox(std::shared_ptr<Tunnel> tunnel) {
  while (!tunnel->outbox.empty() && !tunnel->closed && !tunnel->paused) {
    const std::string chunk = std::move(tunnel->outbox);
    tunnel->outbox.clear();
    const size_t lines = tunnel->queuedLines;
    auto [ec, n] = co_await asio::async_write(tunnel->control, asio::buffer(chunk), kNoThrow);
    if (ec) {
      closeQuietly(tunnel->control);
      break;
    }
    tunnel->queuedLines -= lines;
  }
  tunnel->writing = false;
  if (tunnel->paused && !tunnel->closed) co_return;  // the queued lines wait for the resume
  tunnel->outbox.clear();
  tunnel->queuedLines = 0;
  if (tunnel->closeWhenSent) endConnection(tunnel->control);  // its reader then ends the tunnel
}

}  // namespace

void giveTurns(Tunnel& tunnel, size_t count) {
  for (; count > 0 && !tunnel.queuedRequests.empty(); --count) {
    std::shared_ptr<QueuedRequest> next = std::move(tunnel.queuedRequests.front());
    tunnel.queuedRequests.pop_front();
    next->given = true;
    next->turn.cancel();
  }
}

void sendControlLine(const std::shared_ptr<Tunnel>& tunnel, std::string line) {
  if (tunnel->closed || tunnel->overflowed) return;
  if (tunnel->queuedLines >= tunnel->maxQueuedLines) {
    tunnel->overflowed = true;
    closeQuietly(tunnel->control);  // its reader ends the tunnel and says why
    return;
  }
  tunnel->outbox += line;
  ++tunnel->queuedLines;
  if (tunnel->writing || tunnel->paused) return;
  tunnel->writing = true;
  asio::co_spawn(tunnel->control.get_executor(), drainOutbox(tunnel), asio::detached);
}

void pauseControlLines(Tunnel& tunnel) { tunnel.paused = true; }

void resumeControlLines(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->paused = false;
  if (tunnel->writing || tunnel->outbox.empty()) return;
  tunnel->writing = true;
  asio::co_spawn(tunnel->control.get_executor(), drainOutbox(tunnel), asio::detached);
}

}  // namespace gateway
