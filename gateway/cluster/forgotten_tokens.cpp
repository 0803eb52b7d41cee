// The cluster's side of a reload that drops tokens: no name stays kept for one of them, in the
// store or here.
#include <unordered_set>

#include "cluster/cluster.h"
#include "cluster/name_value.h"

namespace gateway {

void Cluster::forgetTokensBut(const std::vector<std::string>& accepted) {
  // Keyed digests, which stand for their tokens alone: looked up, not compared one by one, so
  // that a long tokens file costs one digest per token and name.
  std::unordered_set<std::string> digests;
  for (const std::string& token : accepted) digests.insert(tokenDigest(token));
  const auto gone = [&](const std::string& digest) { return !digests.contains(digest); };
  lost_.forgetWhere(gone);
  for (const auto& [value, wait] : keptWaits_) {
    const std::optional<NameValue> kept = parseNameValue(value);
    // Its grace wait ends now, and the kept value is deleted from the store after it.
    if (kept && gone(kept->tokenDigest)) wait->cancel();
  }
}

}  // namespace gateway
