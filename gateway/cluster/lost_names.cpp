/*
 * Moves a name from held_ to kept_ once its value goes, whether gone() reports it or a whole read
 * lacks it.
 */
#include "cluster/lost_names.h"

#include <vector>

namespace gateway {

void LostNames::held(const std::string& name, const std::string& tokenDigest) {
  kept_.release(name);
  if (tokenDigest.empty())
    held_.erase(name);
  else
    held_[name] = Held{tokenDigest, read_};
}

void LostNames::gone(const std::string& name, Clock::time_point now) {
  auto it = held_.find(name);
  if (it == held_.end()) return;  // freed, or kept in the store for the grace time
  kept_.hold(name, std::move(it->second.tokenDigest), now);
  held_.erase(it);
}

void LostNames::forgetWhere(const std::function<bool(const std::string& tokenDigest)>& gone) {
  kept_.releaseWhere(gone);
  std::erase_if(held_, [&](const auto& entry) { return gone(entry.second.tokenDigest); });
}

void LostNames::endRead(Clock::time_point now) {
  // Collected first, since gone() erases from held_ and would invalidate the loop's iterator.
  std::vector<std::string> missing;
  // With read_ at 5, a name still stamped 4 had no held() since startRead().
  for (const auto& [name, held] : held_)
    if (held.read != read_) missing.push_back(name);
  for (const std::string& name : missing) gone(name, now);
}

}  // namespace gateway
