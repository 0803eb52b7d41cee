/*
 * Keeps an entry only while its source holds a place, so the map grows with current holders.
 */
#include "limits/source_counts.h"

namespace gateway {

size_t SourceCounts::of(const std::string& source) const {
  auto it = counts_.find(source);
  return it == counts_.end() ? 0 : it->second;
}

void SourceCounts::giveBack(const std::string& source) {
  auto it = counts_.find(source);
  // A source without an entry is ignored, so no count wraps below zero.
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

size_t SourceCounts::most() const {
  size_t most = 0;
  for (const auto& [source, count] : counts_) most = count > most ? count : most;
  return most;
}

}  // namespace gateway
