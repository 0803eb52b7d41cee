// How many of a tunnel's streams may be on their way at once (OPEN sent, data connection not yet
// in), ready streams and requests' own alike: a rule on counts and times alone, learned from how
// soon the tunnel's streams arrive, so that it can be read and tested apart from the sockets
// (tunnels/ready_streams.h and tunnels/stream_opening.h apply it).
#pragma once

#include <chrono>
#include <cstddef>

namespace gateway {

// One tunnel's window. It widens slowly as streams arrive about as soon as its quickest did, so
// that OPEN lines follow arrivals one for one and never go in a burst much larger than the
// window, and narrows by half when one comes far later: its client's connect to the local
// server was dropped by a full listen queue and retried.
struct OpenWindow {
  using Clock = std::chrono::steady_clock;
  size_t size = 6;          // streams that may be on their way at once
  size_t sinceWidened = 0;  // prompt arrivals since it last widened
  Clock::duration quickest = Clock::duration::max();  // the quickest OPEN to DATA seen
  Clock::time_point narrowed{};  // streams announced before it narrowed do not narrow it again
  bool paced = false;     // it narrowed once: streams that arrive at once keep to a pace (below)
  size_t settling = 0;   // arrived within their pace: they still count as on their way
  // OPEN lines that may go back to back: a few at once, the rest spread over the quickest
  // OPEN to DATA time, a window's worth each, as a new one accrues.
  double burst = 5;
  Clock::time_point filled{};  // when `burst` was last brought up to date
};

// How many more of the tunnel's streams may be announced at `now` while `onTheWay` are.
size_t openRoom(const OpenWindow& window, size_t onTheWay, OpenWindow::Clock::time_point now);

// One of the tunnel's streams was announced at `now`.
void noteOpened(OpenWindow& window, OpenWindow::Clock::time_point now);

// One of them stopped waiting without its data connection: it gives back what it took of the
// burst, so that a client that never answered yet still gets OPEN lines.
void noteGaveUp(OpenWindow& window);

// How long a stream announced at `opened` that arrived at `arrived` still counts as on its way
// (in `settling`). Once the window narrowed, a window's worth of streams goes at most once a
// pace, however near the client is, so that the local server accepts what its listen queue
// holds before more come; a tunnel whose local server never dropped a connect keeps no pace.
OpenWindow::Clock::duration settlingLeft(const OpenWindow& window,
                                         OpenWindow::Clock::time_point opened,
                                         OpenWindow::Clock::time_point arrived);

// A stream announced at `opened` whose data connection came at `arrived`.
void noteArrival(OpenWindow& window, OpenWindow::Clock::time_point opened,
                 OpenWindow::Clock::time_point arrived);

}  // namespace gateway
