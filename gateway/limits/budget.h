// The gateway's limits against a public that sends too much or too little: budgets of
// connections, in total and per source address (an IPv6 one by its /64). Used on the gateway's io_context thread only.
#pragma once

#include <asio/ip/address.hpp>
#include <memory>
#include <string>

#include "limits/source_counts.h"

namespace gateway {

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  // perAddress 0: no limit per source address.
  ConnectionBudget(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}

  enum class Verdict { kAdmitted, kTotalReached, kAddressReached };
  // On admission `slot` holds the connection's place until the last copy of it is destroyed.
  Verdict admit(const asio::ip::address& from, std::shared_ptr<void>& slot);
  size_t inUse() const { return used_; }

 private:
  void release(const std::string& key);
  size_t total_, perAddress_;
  size_t used_ = 0;
  SourceCounts bySource_;
};

}  // namespace gateway
