// The rule by which a tunnel's ready streams grow, on counts alone.
#include <gtest/gtest.h>

#include "tunnels/ready_growth.h"

namespace {

using gateway::planRefill;
using gateway::PoolCounts;

// Each row fits one reading: a miss raises the target to at least twelve, or by two if that is
// more, capped at the tunnel's bound. The announced count is then the smallest of the shortfall
// (target less streams held), what the window leaves, and the room across tunnels.
TEST(ReadyGrowth, AMissKeepsAPagesBurstAndAnnouncesWhatTheWindowLeaves) {
  struct Case {
    const char* what;
    PoolCounts now;
    bool missed;
    size_t most, room;
    size_t target, announce;
  };
  // The counts in braces are the target so far, the streams held and what the window leaves. For
  // {12, 2, 2} with a miss, the target becomes 14, the shortfall is 12, and the window cuts that
  // to 2.
  const Case cases[] = {
      {"a cold tunnel's first request: twelve kept, five beside its own", {0, 0, 5}, true, 16,
       64, 12, 5},
      {"its own arrived: more follow", {12, 3, 6}, false, 16, 64, 12, 6},
      {"each further miss keeps two more", {12, 2, 2}, true, 16, 64, 14, 2},
      {"a full window: none announced", {12, 0, 0}, true, 16, 64, 14, 0},
      {"a wide window lets the whole shortfall go at once", {12, 2, 20}, false, 16, 64, 12, 10},
      {"the tunnel's bound caps what it keeps", {15, 4, 5}, true, 16, 64, 16, 5},
      {"a small bound caps the first miss too", {0, 0, 5}, true, 2, 64, 2, 2},
      {"bound 0: none at all", {0, 0, 5}, true, 0, 64, 0, 0},
      {"the bound across tunnels leaves room for one", {12, 0, 6}, false, 16, 1, 12, 1},
      {"no room across tunnels", {12, 0, 6}, true, 16, 0, 14, 0},
      {"a taken one is replaced", {12, 11, 6}, false, 16, 64, 12, 1},
      {"what it holds meets the target", {12, 12, 4}, false, 16, 64, 12, 0},
      {"kept after idle: the first request back announces at once", {9, 0, 5}, true, 16, 64,
       12, 5},
      {"a target lowered below what it holds announces none", {3, 5, 6}, false, 16, 64, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const gateway::RefillPlan plan = planRefill(c.now, c.missed, c.most, c.room);
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.announce, c.announce);
  }
}

}  // namespace
