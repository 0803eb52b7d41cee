#include "tunnels/open_window.h"

#include <algorithm>

namespace gateway {

namespace {

// A connect that a full listen queue dropped is retried after a second (then 3 s, 7 s): a stream
// this much later than the tunnel's quickest met one, where the link's own jitter is far less.
constexpr std::chrono::milliseconds kLate{500};

// Narrowed no further than this: a page's first requests still go at once.
constexpr size_t kNarrowest = 3;

// Widened no further than this, the default bound of requests waiting for data connections:
// past it a tunnel gains nothing a page can use.
constexpr size_t kWidest = 32;

// Python's http.server accepts its listen queue's six connections in about 5 ms on an idle
// machine, and a connect past the queue waits a second: across a link each stream takes
// longer than this anyway; a client beside the gateway waits this long for a window's worth.
// Only once the window narrowed: a paced window of 32 is 3,200 streams a second, fewer than
// nginx behind a client on the same host serves.
constexpr std::chrono::milliseconds kPace{10};

// The client connects to its local server for every OPEN line at once, and what arrives at once
// from across a link arrives there at once: no more than Python's http.server listens for go
// back to back, the rest spread as they accrue. Every stream arrives no sooner than the quickest
// did, and with it a window's worth accrued, so an arrival always brings room.
constexpr double kBackToBack = 5;

// What accrued since it was last looked at.
double burstAt(const OpenWindow& window, OpenWindow::Clock::time_point now) {
  if (window.quickest == OpenWindow::Clock::duration::max()) return window.burst;
  if (window.quickest <= OpenWindow::Clock::duration::zero()) return kBackToBack;
  const double accrued = static_cast<double>(window.size) *
                         static_cast<double>((now - window.filled).count()) /
                         static_cast<double>(window.quickest.count());
  return std::min(kBackToBack, window.burst + std::max(accrued, 0.0));
}

}  // namespace

size_t openRoom(const OpenWindow& window, size_t onTheWay, OpenWindow::Clock::time_point now) {
  const size_t counted = onTheWay + window.settling;
  const size_t room = window.size > counted ? window.size - counted : 0;
  return std::min(room, static_cast<size_t>(burstAt(window, now)));
}

void noteGaveUp(OpenWindow& window) { window.burst = std::min(window.burst + 1, kBackToBack); }

void noteOpened(OpenWindow& window, OpenWindow::Clock::time_point now) {
  window.burst = std::max(burstAt(window, now) - 1, 0.0);
  window.filled = now;
}

OpenWindow::Clock::duration settlingLeft(const OpenWindow& window,
                                         OpenWindow::Clock::time_point opened,
                                         OpenWindow::Clock::time_point arrived) {
  if (!window.paced) return OpenWindow::Clock::duration::zero();
  const OpenWindow::Clock::time_point paced = opened + kPace;
  return paced > arrived ? paced - arrived : OpenWindow::Clock::duration::zero();
}

void noteArrival(OpenWindow& window, OpenWindow::Clock::time_point opened,
                 OpenWindow::Clock::time_point arrived) {
  const OpenWindow::Clock::duration took = arrived - opened;
  const bool firstSeen = window.quickest == OpenWindow::Clock::duration::max();
  if (!firstSeen && took > window.quickest + kLate) {
    // The connects that one full queue dropped all come late together: that is one loss, and
    // the window narrows once for the streams announced before it did.
    if (opened < window.narrowed) return;
    window.size = std::max(window.size / 2, kNarrowest);
    window.sinceWidened = 0;
    window.narrowed = arrived;
    window.paced = true;
    return;
  }
  window.quickest = std::min(window.quickest, took);
  if (window.size >= kWidest) return;
  // One more a window's worth of arrivals, about one a round trip: one more per arrival would
  // send two OPEN lines for each, and the arrivals of a window that went at once come back at
  // once, so twice the window would reach the local server's listen queue at once.
  if (++window.sinceWidened >= window.size) {
    ++window.size;
    window.sinceWidened = 0;
  }
}

}  // namespace gateway
