// The cluster's side of a reload that drops tokens: no name stays kept for one of them, in the
// store or here.
#include <algorithm>

#include "cluster/cluster.h"
#include "cluster/name_value.h"
#include "core/secrets.h"

namespace gateway {

void Cluster::forgetTokensBut(const std::vector<std::string>& accepted) {
  std::vector<std::string> digests;
  digests.reserve(accepted.size());
  for (const std::string& token : accepted) digests.push_back(tokenDigest(token));
  const auto gone = [&](const std::string& digest) {
    return std::none_of(digests.begin(), digests.end(),
                        [&](const std::string& kept) { return sameSecret(kept, digest); });
  };
  lost_.forgetWhere(gone);
  for (const auto& [value, wait] : keptWaits_) {
    const std::optional<NameValue> kept = parseNameValue(value);
    // Its grace wait ends now, and the kept value is deleted from the store after it.
    if (kept && gone(kept->tokenDigest)) wait->cancel();
  }
}

}  // namespace gateway
