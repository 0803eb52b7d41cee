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

TEST(NameHolds, ATokenThatChurnsTunnelsFreesItsOwnNamesNotEveryonesElse) {
  NameHolds holds(milliseconds(60000), 4);
  holds.hold("alice-app", "tok-alice", t0);
  holds.hold("bob-app", "tok-bob", t0 + milliseconds(1));
  // One token ends a tunnel of a new name after another, far past the bound.
  for (int i = 0; i < 1000; ++i)
    holds.hold("churn-" + std::to_string(i), "tok-churner", t0 + milliseconds(2 + i));
  const auto later = t0 + milliseconds(2000);
  EXPECT_EQ(holderOf(holds, "alice-app", later), "tok-alice");
  EXPECT_EQ(holderOf(holds, "bob-app", later), "tok-bob");
  EXPECT_EQ(holderOf(holds, "churn-999", later), "tok-churner");
  EXPECT_EQ(holderOf(holds, "churn-998", later), "tok-churner");
  EXPECT_EQ(holderOf(holds, "churn-997", later), "(free)");
  EXPECT_EQ(holds.size(), 4u);

  // Between tokens keeping as many, the oldest hold goes, not the one just made.
  NameHolds even(milliseconds(60000), 2);
  even.hold("a", "tok-a", t0);
  even.hold("b", "tok-b", t0 + milliseconds(1));
  even.hold("c", "tok-c", t0 + milliseconds(2));
  EXPECT_EQ(holderOf(even, "a", t0 + milliseconds(3)), "(free)");
  EXPECT_EQ(holderOf(even, "b", t0 + milliseconds(3)), "tok-b");
  EXPECT_EQ(holderOf(even, "c", t0 + milliseconds(3)), "tok-c");
}

TEST(NameHolds, HoldsReleasedAndRenewedOverAndOverStayCounted) {
  NameHolds holds(milliseconds(60000), 3);
  holds.hold("keep", "tok-a", t0);
  for (int i = 0; i < 10000; ++i) {
    holds.hold("blip", "tok-b", t0 + milliseconds(1));
    if (i % 2) holds.release("blip");
  }
  holds.hold("blip", "tok-c", t0 + milliseconds(2));  // another token's tunnel took the name
  holds.hold("x", "tok-b", t0 + milliseconds(3));
  holds.hold("y", "tok-b", t0 + milliseconds(4));
  // tok-b and tok-c hold one each, tok-a one, the bound is three: tok-b's second goes first.
  EXPECT_EQ(holds.size(), 3u);
  EXPECT_EQ(holderOf(holds, "keep", t0 + milliseconds(5)), "tok-a");
  EXPECT_EQ(holderOf(holds, "blip", t0 + milliseconds(5)), "tok-c");
  EXPECT_EQ(holderOf(holds, "x", t0 + milliseconds(5)), "(free)");
  EXPECT_EQ(holderOf(holds, "y", t0 + milliseconds(5)), "tok-b");
  EXPECT_EQ(holderOf(holds, "keep", t0 + milliseconds(60000)), "(free)");
  EXPECT_EQ(holderOf(holds, "y", t0 + milliseconds(60003)), "tok-b");
  EXPECT_EQ(holderOf(holds, "y", t0 + milliseconds(60004)), "(free)");
  EXPECT_EQ(holds.size(), 0u);
}

TEST(NameHolds, ZeroGraceKeepsNothing) {
  NameHolds holds(milliseconds(0), 8);
  holds.hold("demo", "tok-a", t0);
  EXPECT_EQ(holderOf(holds, "demo", t0), "(free)");
}

}  // namespace
