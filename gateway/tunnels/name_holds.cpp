#include "tunnels/name_holds.h"

namespace gateway {

void NameHolds::hold(const std::string& name, std::string token, Clock::time_point now) {
  if (grace_.count() <= 0 || most_ == 0) return;
  prune(now);
  const uint64_t serial = nextSerial_++;
  byName_[name] = Hold{std::move(token), now + grace_, serial};
  order_.push_back(Queued{name, serial});
  prune(now);
}

const std::string* NameHolds::holder(const std::string& name, Clock::time_point now) {
  prune(now);
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &it->second.token;
}

void NameHolds::release(const std::string& name) { byName_.erase(name); }

void NameHolds::prune(Clock::time_point now) {
  while (!order_.empty()) {
    const Queued& oldest = order_.front();
    auto it = byName_.find(oldest.name);
    const bool current = it != byName_.end() && it->second.serial == oldest.serial;
    // The queue bounds the holds, since every hold has its entry there; an entry whose hold was
    // released or renewed stands for nothing and goes when it is the oldest.
    if (current && it->second.until > now && order_.size() <= most_) break;
    if (current) byName_.erase(it);
    order_.pop_front();
  }
}

}  // namespace gateway
