/*
 * Bounds the connections held and the refusals logged. ConnectionBudget and HandshakeQueue hand
 * out slots whose deleter gives the place back; it holds shared_from_this(), so both objects must
 * be owned by a shared_ptr and live as long as their slots. Nothing here locks.
 */
#include "connection_limits.h"

#include <sys/resource.h>

#include "common/log.h"

namespace {
constexpr size_t kGuessedDescriptorLimit = 1024;
}  // namespace

ConnectionBudget::Verdict ConnectionBudget::admit(const asio::ip::address& from,
                                                  std::shared_ptr<void>& slot) {
  if (used_ >= total_) return Verdict::kTotalReached;
  // Visitors of an IPv6 wildcard listener arrive as mapped IPv4 addresses: count them as IPv4.
  asio::ip::address source = from;
  if (from.is_v6() && from.to_v6().is_v4_mapped())
    source = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  std::string key = source.to_string();
  size_t& mine = byAddress_[key];
  // A refusal leaves no zero entry behind: with perAddress_ at 2, `mine` is already 2 when the
  // third connection is turned away.
  if (perAddress_ != 0 && mine >= perAddress_) return Verdict::kAddressReached;
  ++mine;
  ++used_;
  // The pointer is null, yet the deleter runs with the last copy; test the verdict, not the slot.
  slot = std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    self->release(key);
  });
  return Verdict::kAdmitted;
}

void ConnectionBudget::release(const std::string& key) {
  --used_;
  auto it = byAddress_.find(key);
  // Erasing at zero keeps the map to addresses that have connections open.
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

std::shared_ptr<void> HandshakeQueue::enter(std::function<void()> end) {
  // With a limit of 0 the loop stops at an empty list, and the newcomer still enters.
  while (!entries_.empty() && entries_.size() >= limit_) {
    std::shared_ptr<Entry> oldest = std::move(entries_.front());
    entries_.pop_front();
    // Marked before end() runs, so that a slot released from then on does not erase a list node
    // that is gone.
    oldest->live = false;
    ++evicted_;
    oldest->end();
  }
  auto entry = std::make_shared<Entry>(Entry{std::move(end)});
  entries_.push_back(entry);
  // List iterators stay valid while other entries come and go.
  auto where = std::prev(entries_.end());
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), entry, where](void*) {
    if (entry->live) self->entries_.erase(where);  // an evicted entry has left the list already
  });
}

void RefusalLog::note(const std::string& cause, const std::string& line) {
  if (std::optional<std::string> text = admit(cause, line, Clock::now())) logLine(*text);
}

std::optional<std::string> RefusalLog::admit(const std::string& cause, const std::string& line,
                                             Clock::time_point now) {
  auto [it, isNew] = causes_.try_emplace(cause);
  Seen& seen = it->second;
  // With 60 seconds, refusals at 0, 10 and 20 log the first and count two; one at 70 logs "2
  // more".
  if (!isNew && now - seen.logged < interval_) {
    ++seen.unlogged;
    return std::nullopt;
  }
  std::string text = line;
  if (seen.unlogged > 0)
    text += " (" + std::to_string(seen.unlogged) + " more " + cause + " refusals since the last such line)";
  else if (isNew)
    text += " (more " + cause + " refusals are counted, not logged one by one)";
  seen.logged = now;
  seen.unlogged = 0;
  return text;
}

size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kGuessedDescriptorLimit;
  return static_cast<size_t>(limit.rlim_cur);
}
