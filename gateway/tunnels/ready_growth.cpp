#include "tunnels/ready_growth.h"

#include <algorithm>

namespace gateway {

namespace {

// A browser opens six connections to a host at once over HTTP/1.1, and each request holds its
// stream for a round trip of the client's link while its replacement takes about one to come:
// a tunnel whose request once found none ready keeps twice that many, so that the page a
// visitor loads after a few sequential requests finds a stream ready for each of its
// connections for its first two rounds of requests, and the replacements for the third.
constexpr size_t kBurst = 12;

// How many more a tunnel keeps each time a request still finds none ready: a page over HTTP/2
// sends all its requests at once, and each miss is one more request than the tunnel met.
constexpr size_t kGrowth = 2;

size_t shortfall(size_t wanted, size_t have) { return wanted > have ? wanted - have : 0; }

}  // namespace

RefillPlan planRefill(PoolCounts now, bool missed, size_t most, size_t room) {
  RefillPlan plan;
  plan.target = missed ? std::max(now.target + kGrowth, kBurst) : now.target;
  plan.target = std::min(plan.target, most);
  plan.announce = std::min({shortfall(plan.target, now.held), now.openRoom, room});
  return plan;
}

}  // namespace gateway
