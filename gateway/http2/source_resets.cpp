#include "http2/source_resets.h"

#include <algorithm>

namespace gateway {

bool SourceResets::spend(const std::string& source, Clock::time_point now) {
  const uint64_t cap = uint64_t{budget_.burst} * 1000;
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= most_) {
      auto stalest = std::min_element(
          sources_.begin(), sources_.end(),
          [](const auto& a, const auto& b) { return a.second.refilled < b.second.refilled; });
      sources_.erase(stalest);
    }
    found = sources_.emplace(source, Count{cap, now}).first;
  }
  Count& count = found->second;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - count.refilled).count();
  if (elapsed > 0) {
    count.milliTokens = std::min(cap, count.milliTokens + uint64_t(elapsed) * budget_.perSecond);
    count.refilled = now;
  }
  if (count.milliTokens < 1000) return false;
  count.milliTokens -= 1000;
  return true;
}

}  // namespace gateway
