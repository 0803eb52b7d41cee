#include "ports/idle_visitors.h"

namespace gateway {

std::shared_ptr<void> IdleVisitors::enter(std::function<void()> close, HandOn handOn) {
  if (handedOver_) return nullptr;
  const uint64_t key = next_++;
  waiting_.emplace(key, Waiting{std::move(close), std::move(handOn)});
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    self->waiting_.erase(key);
  });
}

IdleVisitors::Handed IdleVisitors::handOver(std::shared_ptr<PacketChannel> next) {
  handedOver_ = true;
  successor_ = std::move(next);
  std::map<uint64_t, Waiting> leaving = std::move(waiting_);
  waiting_.clear();
  Handed counts;
  for (auto& [key, visitor] : leaving) {
    if (handOnLater(visitor.handOn)) {
      ++counts.handed;
    } else {
      visitor.close();
      ++counts.closed;
    }
  }
  return counts;
}

bool IdleVisitors::handOnLater(const HandOn& handOn) {
  if (!handOn || !successor_ || !successor_->isOpen()) return false;
  return handOn(*successor_);
}

}  // namespace gateway
