#include "limits/budget.h"

#include "limits/source_address.h"

namespace gateway {

ConnectionBudget::Verdict ConnectionBudget::admit(const asio::ip::address& from,
                                                  std::shared_ptr<void>& slot) {
  if (used_ >= total_) return Verdict::kTotalReached;
  std::string key = countedSource(from);
  size_t& mine = byAddress_[key];
  if (perAddress_ != 0 && mine >= perAddress_) return Verdict::kAddressReached;
  ++mine;
  ++used_;
  slot = std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    self->release(key);
  });
  return Verdict::kAdmitted;
}

void ConnectionBudget::release(const std::string& key) {
  --used_;
  auto it = byAddress_.find(key);
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

}  // namespace gateway
