#include "tunnels/name_holds.h"

#include <algorithm>

namespace gateway {

void NameHolds::hold(const std::string& name, std::string token, Clock::time_point now) {
  if (grace_.count() <= 0 || most_ == 0) return;
  prune(now);
  if (auto old = byName_.find(name); old != byName_.end()) forget(old);
  const uint64_t serial = nextSerial_++;
  TokenHolds& mine = byToken_[token];
  ++mine.live;
  mine.order.push_back(Queued{name, serial});
  compact(mine.order, mine.live);
  byName_.emplace(name, Hold{std::move(token), now + grace_, serial});
  order_.push_back(Queued{name, serial});
  compact(order_, byName_.size());
  while (byName_.size() > most_) endOldestOfBusiestToken();
}

const std::string* NameHolds::holder(const std::string& name, Clock::time_point now) {
  prune(now);
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &it->second.token;
}

void NameHolds::release(const std::string& name) {
  if (auto it = byName_.find(name); it != byName_.end()) forget(it);
}

void NameHolds::releaseWhere(const std::function<bool(const std::string& token)>& gone) {
  for (auto it = byName_.begin(); it != byName_.end();) {
    auto next = std::next(it);
    if (gone(it->second.token)) forget(it);
    it = next;
  }
}

bool NameHolds::isCurrent(const Queued& entry) const {
  auto it = byName_.find(entry.name);
  return it != byName_.end() && it->second.serial == entry.serial;
}

void NameHolds::forget(std::unordered_map<std::string, Hold>::iterator hold) {
  auto token = byToken_.find(hold->second.token);
  if (token != byToken_.end() && --token->second.live == 0) byToken_.erase(token);
  byName_.erase(hold);
}

// Between tokens that keep as many names, the one whose oldest hold is oldest loses it: a hold
// just made goes only when its token keeps more names than any other.
void NameHolds::endOldestOfBusiestToken() {
  Queue* busiest = nullptr;
  size_t most = 0;
  for (auto& [token, holds] : byToken_) {
    while (!holds.order.empty() && !isCurrent(holds.order.front())) holds.order.pop_front();
    if (holds.order.empty()) continue;  // cannot happen while its count is above zero
    if (!busiest || holds.live > most ||
        (holds.live == most && holds.order.front().serial < busiest->front().serial)) {
      busiest = &holds.order;
      most = holds.live;
    }
  }
  if (!busiest) return;
  forget(byName_.find(busiest->front().name));  // may erase the token's entry, queue and all
}

void NameHolds::prune(Clock::time_point now) {
  while (!order_.empty()) {
    const Queued& oldest = order_.front();
    auto it = byName_.find(oldest.name);
    const bool current = it != byName_.end() && it->second.serial == oldest.serial;
    if (current && it->second.until > now) break;
    if (current) forget(it);
    order_.pop_front();
  }
}

// Drops the entries that stand for no hold once they outnumber the live ones, so that a queue
// stays within twice its holds however often names are released or renewed.
void NameHolds::compact(Queue& queue, size_t live) const {
  if (queue.size() <= 2 * live + 16) return;
  std::erase_if(queue, [this](const Queued& entry) { return !isCurrent(entry); });
}

}  // namespace gateway
