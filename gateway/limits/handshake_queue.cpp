#include "limits/handshake_queue.h"

namespace gateway {

std::shared_ptr<void> HandshakeQueue::enter(std::function<void()> end) {
  while (!entries_.empty() && entries_.size() >= limit_) {
    std::shared_ptr<Entry> oldest = std::move(entries_.front());
    entries_.pop_front();
    oldest->live = false;
    ++evicted_;
    oldest->end();
  }
  auto entry = std::make_shared<Entry>(Entry{std::move(end)});
  entries_.push_back(entry);
  auto where = std::prev(entries_.end());
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), entry, where](void*) {
    if (entry->live) self->entries_.erase(where);  // an evicted entry has left the list already
  });
}

}  // namespace gateway
