/*
 * Sends control lines in order with one write at a time: sendControlLine queues a line and starts
 * drainOutbox unless one is already running.
 */
#include "tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/net.h"

namespace {

asio::awaitable<void> drainOutbox(std::shared_ptr<Tunnel> tunnel) {
  while (!tunnel->outbox.empty() && !tunnel->closed) {
    // Moved out first, so lines queued during the write leave its buffer alone and go out together
    // in the next round.
    const std::string chunk = std::move(tunnel->outbox);
    tunnel->outbox.clear();
    auto [ec, n] = co_await asio::async_write(tunnel->control, asio::buffer(chunk),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      closeQuietly(tunnel->control);
      break;
    }
  }
  tunnel->outbox.clear();
  // Lets the next line start a new drain.
  tunnel->writing = false;
}

}  // namespace

void sendControlLine(const std::shared_ptr<Tunnel>& tunnel, std::string line) {
  if (tunnel->closed) return;
  tunnel->outbox += line;
  if (tunnel->writing) return;
  tunnel->writing = true;
  asio::co_spawn(tunnel->control.get_executor(), drainOutbox(tunnel), asio::detached);
}
