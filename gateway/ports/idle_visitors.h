// The public connections that wait for their next request. When the gateway has handed its work
// to the next process, each goes to that process where it can, or is closed: a visitor whose
// kept-alive connection closes before any byte of an answer sends its next request again on a
// new connection. Used on the io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "handover/packet_channel.h"

namespace gateway {

class IdleVisitors : public std::enable_shared_from_this<IdleVisitors> {
 public:
  // Sends the connection to the next process; false when it cannot go, and it is then closed.
  using HandOn = std::function<bool(PacketChannel& next)>;
  struct Handed {
    size_t handed = 0;
    size_t closed = 0;
  };
  // How long the connections may take to go, one after another as the channel has room to
  // spare; those left then are closed.
  static constexpr std::chrono::seconds kHandingWait{2};

  // Counts the connection as waiting until the returned place is released; `close` ends it and
  // `handOn` (empty: it cannot go) hands it on. Once handed over, the place is nothing, and the
  // caller hands the connection on itself (handOnLater) or ends it.
  std::shared_ptr<void> enter(std::function<void()> close, HandOn handOn);
  // This process serves no next request from now on: each waiting connection goes to `next`
  // (none: every one is closed) as the channel has room to spare, or is closed. One whose next
  // request comes before its turn is served here, and goes after its answer (handOnLater).
  asio::awaitable<Handed> handOver(std::shared_ptr<PacketChannel> next);
  bool handedOver() const { return handedOver_; }
  // After the handover, for a connection whose request ended only then: true when it went to
  // the next process.
  bool handOnLater(const HandOn& handOn);

 private:
  struct Waiting {
    std::function<void()> close;
    HandOn handOn;
  };
  std::map<uint64_t, Waiting> waiting_;
  uint64_t next_ = 0;
  bool handedOver_ = false;
  std::shared_ptr<PacketChannel> successor_;
};

}  // namespace gateway
