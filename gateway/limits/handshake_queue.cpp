#include "limits/handshake_queue.h"

#include <algorithm>

namespace gateway {

void HandshakeQueue::leave(Entries::iterator where) {
  perSource_.giveBack((*where)->source);
  entries_.erase(where);
}

// The oldest entry of the source with the most entries (of equals, the one whose oldest entry
// is older). Linear in the entries, which the limit bounds.
HandshakeQueue::Entries::iterator HandshakeQueue::heaviestOldest() {
  const size_t most = perSource_.most();
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const auto& entry) { return perSource_.of(entry->source) == most; });
}

std::shared_ptr<void> HandshakeQueue::enter(const std::string& source, std::function<void()> end) {
  while (!entries_.empty() && entries_.size() >= limit_) {
    const Entries::iterator chosen = heaviestOldest();
    const std::shared_ptr<Entry> evicted = *chosen;
    leave(chosen);
    evicted->live = false;
    ++evicted_;
    evicted->end();
  }
  auto entry = std::make_shared<Entry>(Entry{source, std::move(end)});
  entries_.push_back(entry);
  perSource_.take(source);
  auto where = std::prev(entries_.end());
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), entry, where](void*) {
    if (entry->live) self->leave(where);  // an evicted entry has left the list already
  });
}

}  // namespace gateway
