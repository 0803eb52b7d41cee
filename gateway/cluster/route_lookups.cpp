/*
 * Finds the node of a name, asking the store only after the remembered unknown names, a lookup of
 * the same name to join and the bound on lookups have been tried in turn. The maps and the queue
 * change only between awaits, on one thread, so they need no lock.
 */
#include "cluster/route_lookups.h"

#include "common/no_throw.h"

namespace gateway {

asio::awaitable<LookedUp> RouteLookups::nodeOf(std::string name, Ask ask) {
  if (knownUnknown(name, Clock::now())) co_return LookedUp{};
  if (auto under = flights_.find(name); under != flights_.end()) {
    // This copy keeps the flight alive once the asker has erased it from the map.
    std::shared_ptr<Flight> flight = under->second;
    (void)co_await flight->done.async_wait(kNoThrow);  // woken by the cancel of its end
    co_return LookedUp{flight->node, false};
  }
  if (flights_.size() >= limits_.mostAtOnce) co_return LookedUp{std::nullopt, true};
  auto flight = std::make_shared<Flight>(executor_);
  flight->done.expires_at(Clock::time_point::max());
  flights_.emplace(name, flight);
  std::optional<std::string> node = co_await ask();
  // Stored before the cancel, since the waiters read it when they wake.
  flight->node = node;
  flights_.erase(name);
  flight->done.cancel();
  if (!node) rememberUnknown(name, Clock::now());
  co_return LookedUp{std::move(node), false};
}

bool RouteLookups::knownUnknown(const std::string& name, Clock::time_point now) {
  while (!unknownOrder_.empty()) {
    const auto& [oldest, until] = unknownOrder_.front();
    auto it = unknown_.find(oldest);
    const bool current = it != unknown_.end() && it->second == until;
    // Entries behind this one expire no sooner, as each is added with the same duration, so the
    // pruning can stop here.
    if (current && until > now && unknownOrder_.size() <= limits_.mostRemembered) break;
    if (current) unknown_.erase(it);
    unknownOrder_.pop_front();
  }
  return unknown_.contains(name);
}

void RouteLookups::rememberUnknown(const std::string& name, Clock::time_point now) {
  if (limits_.mostRemembered == 0) return;
  const Clock::time_point until = now + limits_.remembered;
  unknown_[name] = until;
  unknownOrder_.emplace_back(name, until);
  (void)knownUnknown(name, now);  // prunes past the bound
}

}  // namespace gateway
