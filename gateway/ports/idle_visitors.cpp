#include "ports/idle_visitors.h"

namespace gateway {

std::shared_ptr<void> IdleVisitors::enter(std::function<void()> close) {
  if (draining_) return nullptr;
  const uint64_t key = next_++;
  waiting_.emplace(key, std::move(close));
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    self->waiting_.erase(key);
  });
}

void IdleVisitors::drain() {
  draining_ = true;
  std::map<uint64_t, std::function<void()>> closing = std::move(waiting_);
  waiting_.clear();
  for (auto& [key, close] : closing) close();
}

}  // namespace gateway
