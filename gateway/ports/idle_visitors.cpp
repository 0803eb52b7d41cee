/*
 * Keeps the waiting connections under rising keys and, at the handover, empties the list one by
 * one, lowest key first. handOver sets its flag before it first waits, so enter refuses newcomers
 * and the list can only shrink meanwhile.
 */
#include "ports/idle_visitors.h"

#include <asio/steady_timer.hpp>

#include "common/no_throw.h"

namespace gateway {

namespace {

// How often a handover waiting for room on the channel looks again: the next process reads
// what comes within a turn of its loop.
constexpr auto kRoomPoll = std::chrono::milliseconds(2);

}  // namespace

std::shared_ptr<void> IdleVisitors::enter(std::function<void()> close, HandOn handOn) {
  if (handedOver_) return nullptr;
  const uint64_t key = next_++;
  waiting_.emplace(key, Waiting{std::move(close), std::move(handOn)});
  // The pointer is null, but its deleter still runs when the last copy goes; testing it for null
  // does not tell an entered connection from a refused one.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    self->waiting_.erase(key);
  });
}

asio::awaitable<IdleVisitors::Handed> IdleVisitors::handOver(std::shared_ptr<PacketChannel> next) {
  const std::shared_ptr<IdleVisitors> self = shared_from_this();  // alive while it runs
  handedOver_ = true;
  successor_ = std::move(next);
  Handed counts;
  std::optional<asio::steady_timer> poll;
  const auto until = std::chrono::steady_clock::now() + kHandingWait;
  while (!waiting_.empty()) {
    // Once the time is up or the channel has closed, the rest are closed without a pause.
    const bool mayWait = successor_ && successor_->isOpen() &&
                         std::chrono::steady_clock::now() < until;
    if (mayWait && !successor_->hasRoomToSpare()) {
      if (!poll) poll.emplace(successor_->executor());
      poll->expires_after(kRoomPoll);
      (void)co_await poll->async_wait(kNoThrow);
      continue;
    }
    // Off the list before either callback runs: a place released later erases a key already gone,
    // which does nothing.
    Waiting visitor = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    if (mayWait && handOnLater(visitor.handOn)) {
      ++counts.handed;
    } else {
      visitor.close();
      ++counts.closed;
    }
  }
  co_return counts;
}

bool IdleVisitors::handOnLater(const HandOn& handOn) {
  if (!handOn || !successor_ || !successor_->isOpen()) return false;
  return handOn(*successor_);
}

}  // namespace gateway
