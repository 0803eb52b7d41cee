// The window of a tunnel's streams on their way, on counts and times alone.
#include <gtest/gtest.h>

#include <vector>

#include "tunnels/open_window.h"

namespace {

using gateway::OpenWindow;
using std::chrono::milliseconds;

TEST(OpenWindow, RoomIsWhatTheWindowLeaves) {
  struct Case {
    size_t size, onTheWay, room;
  };
  const Case cases[] = {
      {6, 0, 5},  // five back to back at most: what Python's http.server listens for
      {6, 4, 2}, {6, 6, 0}, {6, 9, 0},  // more than it holds: after it narrowed
      {3, 1, 2}, {32, 31, 1},
  };
  const OpenWindow::Clock::time_point now = OpenWindow::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.onTheWay);
    OpenWindow window;
    window.size = c.size;
    EXPECT_EQ(gateway::openRoom(window, c.onTheWay, now), c.room);
  }
}

TEST(OpenWindow, PastFiveBackToBackTheRestIsSpreadOverTheQuickestArrival) {
  OpenWindow window;
  window.size = 8;
  const OpenWindow::Clock::time_point start = OpenWindow::Clock::now();
  for (int i = 0; i < 5; ++i) gateway::noteOpened(window, start);
  EXPECT_EQ(gateway::openRoom(window, 0, start + milliseconds(100)), 0u);  // nothing arrived yet
  gateway::noteArrival(window, start - milliseconds(40), start);  // 40 ms from OPEN to DATA
  struct Case {
    int after;  // ms
    size_t room;
  };
  const Case cases[] = {{0, 0}, {4, 0}, {5, 1}, {20, 4}, {40, 5}, {400, 5}};  // 8 per 40 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(gateway::openRoom(window, 0, start + milliseconds(c.after)), c.room);
  }
  gateway::noteOpened(window, start + milliseconds(20));
  EXPECT_EQ(gateway::openRoom(window, 0, start + milliseconds(20)), 3u);
}

TEST(OpenWindow, WidensByOneAWindowOfPromptArrivalsAndHalvesOnALateOne) {
  struct Arrival {
    int opened, arrived;  // ms after the tunnel's start
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    size_t size;
  };
  auto prompt = [](int count) {  // each 40 ms after its OPEN, as across a 40 ms round trip
    std::vector<Arrival> arrivals;
    for (int i = 0; i < count; ++i) arrivals.push_back({i, i + 40});
    return arrivals;
  };
  auto with = [](std::vector<Arrival> first, const std::vector<Arrival>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  const std::vector<Arrival> toEight = prompt(6 + 7);
  const Case cases[] = {
      {"a fresh tunnel", {}, 6},
      {"five prompt arrivals: not yet", prompt(5), 6},
      {"six: one more", prompt(6), 7},
      {"and seven more: one more again", toEight, 8},
      {"the first arrival is never late, however long it took", {{0, 1200}}, 6},
      {"one a second later than the quickest halves it", with(toEight, {{60, 1100}}), 4},
      {"later by less than half a second is prompt", with(toEight, {{60, 550}}), 8},
      {"just past half a second is late", with(toEight, {{60, 601}}), 4},
      {"the connects one full queue dropped narrow it once",
       with(toEight, {{60, 1100}, {60, 1101}, {61, 1102}}), 4},
      {"one announced after it narrowed narrows it again",
       with(toEight, {{60, 1100}, {1100, 2200}}), 3},
      {"never narrower than three", with(toEight, {{60, 1100}, {1100, 2200}, {2200, 3300}}), 3},
      {"past a loss one more after a window's worth of prompt ones",
       with(toEight, {{60, 1100}, {1100, 1140}, {1100, 1141}, {1100, 1142}, {1100, 1143}}), 5},
      {"a quicker arrival lowers the mark for late ones", {{0, 300}, {0, 40}, {50, 600}}, 3},
      {"never wider than 32", prompt(1000), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWindow window;
    const OpenWindow::Clock::time_point start = OpenWindow::Clock::now();
    for (const Arrival& a : c.arrivals) {
      gateway::noteArrival(window, start + milliseconds(a.opened), start + milliseconds(a.arrived));
    }
    EXPECT_EQ(window.size, c.size);
  }
}

TEST(OpenWindow, OnceItNarrowedAStreamThatArrivesAtOnceStillCountsForItsPace) {
  struct Case {
    bool paced;
    int opened, arrived, left;  // ms
  };
  const Case cases[] = {
      {true, 0, 0, 10}, {true, 0, 3, 7},  // a client beside the gateway: a window per 10 ms
      {true, 0, 10, 0}, {true, 0, 40, 0},  // across a link it has taken longer anyway
      {false, 0, 0, 0}, {false, 0, 3, 0},  // no connect was dropped yet: no pace
  };
  const OpenWindow::Clock::time_point start = OpenWindow::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.paced << " " << c.opened << " " << c.arrived);
    OpenWindow window;
    window.paced = c.paced;
    EXPECT_EQ(gateway::settlingLeft(window, start + milliseconds(c.opened),
                                    start + milliseconds(c.arrived)),
              milliseconds(c.left));
  }
  OpenWindow narrowed;
  for (int arrived : {40, 1100}) {  // a prompt one, then a late one
    gateway::noteArrival(narrowed, start, start + milliseconds(arrived));
  }
  EXPECT_TRUE(narrowed.paced);
  OpenWindow window;
  window.settling = 4;
  EXPECT_EQ(gateway::openRoom(window, 1, start), 1u);  // the settling ones count as on their way
}

}  // namespace
