/*
 * Counts admitted connections in total and per source, and ties each place to a shared pointer
 * whose deleter gives it back.
 */
#include "limits/budget.h"

#include "core/source_address.h"

namespace gateway {

ConnectionBudget::Verdict ConnectionBudget::admit(const asio::ip::address& from,
                                                  std::shared_ptr<void>& slot) {
  if (used_ >= total_) return Verdict::kTotalReached;
  std::string key = countedSource(from);
  if (!bySource_.hasRoom(key, perAddress_)) return Verdict::kAddressReached;
  bySource_.take(key);
  ++used_;
  // The deleter runs even though the pointer is null, and the captured `self` keeps the budget
  // alive until then.
  slot = std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    self->release(key);
  });
  return Verdict::kAdmitted;
}

void ConnectionBudget::release(const std::string& key) {
  --used_;
  bySource_.giveBack(key);
}

}  // namespace gateway
