// Names lost by a node that stopped, as the route watch and its whole reads report them: which
// are kept for their token, from when, and which are not.
#include "cluster/lost_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LostNames, ANameHeldForATokenIsKeptForItOnlyWhenItsValueGoesWithoutARelease) {
  // Every time is passed in as an offset from this one reading, so the test checks the grace
  // without sleeping.
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::function<void(LostNames&)> routes;  // what the watch reports, at t0
    Clock::duration askedAfter;
    std::optional<std::string> keptFor;
  };
  const Case cases[] = {
      {"deleted while held for a token",
       [&](LostNames& l) {
         l.held("a", "d1");
         l.gone("a", t0);
       },
       1s, "d1"},
      {"and past the grace",
       [&](LostNames& l) {
         // With the 10s grace set below, asking 11s after the loss finds nothing, while the same
         // loss asked about at 1s still gives d1.
         l.held("a", "d1");
         l.gone("a", t0);
       },
       11s, std::nullopt},
      {"held for no token",
       [&](LostNames& l) {
         l.held("a", "");
         l.gone("a", t0);
       },
       1s, std::nullopt},
      {"released as kept in the store, then deleted after the grace",
       [&](LostNames& l) {
         l.held("a", "d1");
         // The empty token replaces d1 while the name is still held, so the deletion that follows
         // has no token to keep the name for.
         l.held("a", "");
         l.gone("a", t0);
       },
       1s, std::nullopt},
      {"held again by a tunnel after it went",
       [&](LostNames& l) {
         l.held("a", "d1");
         l.gone("a", t0);
         l.held("a", "d2");
       },
       1s, std::nullopt},
      {"taken back by its token",
       [&](LostNames& l) {
         l.held("a", "d1");
         l.gone("a", t0);
         l.taken("a");
       },
       1s, std::nullopt},
      {"missing from a whole read",
       [&](LostNames& l) {
         l.held("a", "d1");
         // A whole read has no deletion events: a name held before it and not reported again by
         // endRead counts as gone at the time given there. Here only b is reported, so a is kept
         // for d1.
         l.startRead();
         l.held("b", "d2");
         l.endRead(t0);
       },
       1s, "d1"},
      {"still there in a whole read",
       [&](LostNames& l) {
         l.held("a", "d1");
         l.startRead();
         l.held("a", "d1");
         l.endRead(t0);
       },
       1s, std::nullopt},
      {"never seen", [&](LostNames& l) { l.gone("a", t0); }, 1s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LostNames lost(10s, 16);
    c.routes(lost);
    const std::string* keptFor = lost.keptFor("a", t0 + c.askedAfter);
    // keptFor returns a null pointer when nothing is kept, so the result is turned into an
    // optional to compare token text rather than addresses.
    EXPECT_EQ(keptFor ? std::optional<std::string>(*keptFor) : std::nullopt, c.keptFor);
  }
}

TEST(LostNames, AtMostTheBoundAreKeptAndTheOldestGoFirst) {
  const Clock::time_point t0 = Clock::now();
  LostNames lost(10s, 2);
  // All three go at the same t0, so the order of the gone calls decides which is oldest: with a
  // bound of 2, losing c pushes out a.
  for (const char* name : {"a", "b", "c"}) {
    lost.held(name, std::string("d-") + name);
    lost.gone(name, t0);
  }
  EXPECT_EQ(lost.keptFor("a", t0), nullptr);
  ASSERT_NE(lost.keptFor("b", t0), nullptr);
  ASSERT_NE(lost.keptFor("c", t0), nullptr);
  EXPECT_EQ(*lost.keptFor("c", t0), "d-c");
}

}  // namespace
}  // namespace gateway
