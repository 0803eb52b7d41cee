// Names kept for the token of a tunnel that ended: for how long, for whom, and how many.
#include "tunnels/name_holds.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

using std::chrono::milliseconds;
const NameHolds::Clock::time_point t0 = NameHolds::Clock::time_point{} + std::chrono::hours(1);

std::string holderOf(NameHolds& holds, const std::string& name, NameHolds::Clock::time_point now) {
  const std::string* token = holds.holder(name, now);
  return token ? *token : "(free)";
}

TEST(NameHolds, ANameIsKeptForItsTokenUntilTheGraceEnds) {
  NameHolds holds(milliseconds(1000), 8);
  holds.hold("demo", "tok-a", t0);
  EXPECT_EQ(holderOf(holds, "demo", t0 + milliseconds(999)), "tok-a");
  EXPECT_EQ(holderOf(holds, "other", t0), "(free)");
  EXPECT_EQ(holderOf(holds, "demo", t0 + milliseconds(1000)), "(free)");
  EXPECT_EQ(holds.size(), 0u);  // an ended hold is forgotten

  holds.hold("demo", "tok-a", t0);
  holds.release("demo");  // its token took it back
  EXPECT_EQ(holderOf(holds, "demo", t0), "(free)");
  // Held again later: the first hold's queue entry does not end the second one early.
  holds.hold("demo", "tok-b", t0 + milliseconds(500));
  EXPECT_EQ(holderOf(holds, "demo", t0 + milliseconds(1200)), "tok-b");
  EXPECT_EQ(holderOf(holds, "demo", t0 + milliseconds(1500)), "(free)");
}

TEST(NameHolds, PastTheBoundTheOldestEndsEarly) {
  NameHolds holds(milliseconds(1000), 2);
  holds.hold("a", "tok", t0);
  holds.hold("b", "tok", t0 + milliseconds(1));
  holds.hold("c", "tok", t0 + milliseconds(2));
  EXPECT_EQ(holderOf(holds, "a", t0 + milliseconds(3)), "(free)");
  EXPECT_EQ(holderOf(holds, "b", t0 + milliseconds(3)), "tok");
  EXPECT_EQ(holderOf(holds, "c", t0 + milliseconds(3)), "tok");
  EXPECT_EQ(holds.size(), 2u);
}

TEST(NameHolds, ZeroGraceKeepsNothing) {
  NameHolds holds(milliseconds(0), 8);
  holds.hold("demo", "tok-a", t0);
  EXPECT_EQ(holderOf(holds, "demo", t0), "(free)");
}

}  // namespace
