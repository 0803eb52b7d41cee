#include "limits/budget.h"

namespace gateway {

ConnectionBudget::Verdict ConnectionBudget::admit(const asio::ip::address& from,
                                                  std::shared_ptr<void>& slot) {
  if (used_ >= total_) return Verdict::kTotalReached;
  // Visitors of an IPv6 wildcard listener arrive as mapped IPv4 addresses: count them as IPv4.
  asio::ip::address source = from;
  if (from.is_v6() && from.to_v6().is_v4_mapped())
    source = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  std::string key = source.to_string();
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
