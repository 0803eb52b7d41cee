// The frame guard fed as a visitor's connection feeds it: the client preface, then frames cut
// anywhere, on a clock the test moves.
#include "http2/frame_guard.h"
#include "http2/source_resets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace gateway;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t type, uint8_t flags, uint32_t streamId, const Bytes& payload = {}) {
  const size_t n = payload.size();
  Bytes out = {uint8_t(n >> 16),
               uint8_t(n >> 8),
               uint8_t(n),
               type,
               flags,
               uint8_t(streamId >> 24),
               uint8_t(streamId >> 16),
               uint8_t(streamId >> 8),
               uint8_t(streamId)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes times(size_t count, const Bytes& one) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes increment(uint32_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}
// `count` streams' requests, each a HEADERS frame that ends its block and its stream.
Bytes requests(size_t count, uint8_t flags = 0x5) {
  Bytes out;
  for (size_t i = 0; i < count; ++i)
    out = out + frame(0x1, flags, uint32_t(1 + 2 * i), Bytes(20, 0x82));
  return out;
}

const Bytes kPreface = {'P', 'R', 'I',  ' ',  '*',  ' ',  'H', 'T', 'T',  'P',  '/',  '2',
                        '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'};
const Bytes kSettings = frame(0x4, 0, 0, Bytes(12, 0));
const Bytes kSettingsAck = frame(0x4, 0x1, 0);
const Bytes kPing = frame(0x6, 0, 0, Bytes(8, 7));
const Bytes kPriority = frame(0x2, 0, 3, Bytes(5, 0));
const Bytes kReset = frame(0x3, 0, 1, Bytes(4, 0));
const Bytes kEmptyData = frame(0x0, 0, 1);
const Bytes kUnknown = frame(0xff, 0, 0, Bytes(3, 0));
const Bytes kOpenBlock = frame(0x1, 0x1, 1, Bytes(100, 0x82));  // END_STREAM, not END_HEADERS
const Bytes kEmptyContinuation = frame(0x9, 0, 1);
const Bytes kLastContinuation = frame(0x9, 0x4, 1, Bytes(10, 0x82));

// What the visitor sends at one moment; the clock moves `thenMs` after it.
struct Step {
  Bytes bytes;
  int thenMs = 0;
};
// `count` steps of the same bytes, `everyMs` apart.
std::vector<Step> paced(size_t count, const Bytes& bytes, int everyMs) {
  return std::vector<Step>(count, Step{bytes, everyMs});
}

// Every way the tests hand a step's bytes over: whole, dripped, in pieces of 2 and 7, and for small
// steps cut once at every offset.
std::vector<std::vector<size_t>> everyWay(size_t size) {
  std::vector<std::vector<size_t>> ways = {{}};
  for (const size_t stride : {1, 2, 7}) {
    std::vector<size_t> cuts;
    for (size_t at = stride; at < size; at += stride) cuts.push_back(at);
    ways.push_back(std::move(cuts));
  }
  if (size <= 600) {
    for (size_t at = 1; at < size; ++at) ways.push_back({at});
  }
  return ways;
}

struct Outcome {
  FrameGuard::Verdict verdict;
  std::string cause;
};

// Plays the steps on a fresh guard, each step's bytes cut as `wayOf` says, and stops at kClose.
template <typename WayOf>
Outcome play(const std::vector<Step>& steps, WayOf wayOf) {
  FrameGuard::Clock::time_point now{};
  FrameGuard guard({}, [&now] { return now; });
  for (const Step& step : steps) {
    const std::vector<size_t> cuts = wayOf(step.bytes.size());
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : step.bytes.size();
      const std::span<const uint8_t> piece(step.bytes.data() + from, to - from);
      if (guard.onReceived(piece) == FrameGuard::Verdict::kClose) {
        return {FrameGuard::Verdict::kClose, std::string(guard.cause())};
      }
      from = to;
    }
    now += std::chrono::milliseconds(step.thenMs);
  }
  return {FrameGuard::Verdict::kFine, ""};
}

TEST(FrameGuard, FramesWithinTheirBudgetsPassAndFloodsClose) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string cause;  // empty: the connection stays open
  };
  const Bytes browserStart = kSettings + frame(0x8, 0, 0, increment(15 << 20)) +
                             times(5, kPriority) + requests(100) + kSettingsAck + kPing;
  std::vector<Case> cases = {
      {"a page's start", {{browserStart}}, ""},
      {"20 SETTINGS at once", {{times(20, kSettings)}}, ""},
      {"21 SETTINGS at once", {{times(21, kSettings)}}, "SETTINGS flood"},
      {"SETTINGS ACKs count too", {{times(21, kSettingsAck)}}, "SETTINGS flood"},
      {"20 PINGs", {{times(20, kPing)}}, ""},
      {"21 PINGs", {{times(21, kPing)}}, "PING flood"},
      {"200 PRIORITY", {{times(200, kPriority)}}, ""},
      {"201 PRIORITY", {{times(201, kPriority)}}, "PRIORITY flood"},
      {"201 PRIORITY_UPDATE", {{times(201, frame(0x10, 0, 0, Bytes(5, 0)))}}, "PRIORITY flood"},
      {"1000 RST_STREAM", {{times(1000, kReset)}}, ""},
      {"1001 RST_STREAM", {{times(1001, kReset)}}, "RST_STREAM flood"},
      {"100 empty DATA", {{times(100, kEmptyData)}}, ""},
      {"101 empty DATA", {{times(101, kEmptyData)}}, "empty DATA flood"},
      {"empty DATA that ends its stream", {{times(500, frame(0x0, 0x1, 1))}}, ""},
      {"DATA with bytes", {{times(500, frame(0x0, 0, 1, Bytes(1, 0)))}}, ""},
      {"50 unknown frames", {{times(50, kUnknown)}}, ""},
      {"51 unknown frames", {{times(51, kUnknown)}}, "unknown frame flood"},
      {"51 empty frames of a type not yet defined",
       {{times(51, frame(0x20, 0, 1))}},
       "unknown frame flood"},
      // WINDOW_UPDATE: big increments are what downloads send; small ones are a dribble.
      {"WINDOW_UPDATEs of 64 KiB", {{times(1000, frame(0x8, 0, 1, increment(65536)))}}, ""},
      {"200 WINDOW_UPDATEs of 1", {{times(200, frame(0x8, 0, 1, increment(1)))}}, ""},
      {"201 WINDOW_UPDATEs of 1",
       {{times(201, frame(0x8, 0, 1, increment(1)))}},
       "tiny WINDOW_UPDATE flood"},
      {"201 WINDOW_UPDATEs of 0",
       {{times(201, frame(0x8, 0, 0, increment(0)))}},
       "tiny WINDOW_UPDATE flood"},
      {"the reserved bit is not part of the increment",
       {{times(201, frame(0x8, 0, 1, increment(0x80000001)))}},
       "tiny WINDOW_UPDATE flood"},
      // Payloads are skipped whole: bytes in them that look like frames are no frames.
      {"SETTINGS frames inside a DATA payload", {{frame(0x0, 0, 1, times(100, kSettings))}}, ""},
      {"PING frames inside a header block", {{frame(0x1, 0x4, 1, times(100, kPing))}}, ""},
      // Header blocks: CONTINUATION frames and the block's size.
      {"a block in 32 CONTINUATION frames",
       {{kOpenBlock + times(31, kEmptyContinuation) + kLastContinuation}},
       ""},
      {"a block in 33 CONTINUATION frames",
       {{kOpenBlock + times(32, kEmptyContinuation) + kLastContinuation}},
       "CONTINUATION flood"},
      {"CONTINUATION frames that never end the block",
       {{kOpenBlock + times(1000, frame(0x9, 0, 1, Bytes(1, 0x82)))}},
       "CONTINUATION flood"},
      {"empty CONTINUATION frames",
       {{kOpenBlock + times(100000, kEmptyContinuation)}},
       "CONTINUATION flood"},
      {"each block counts its own CONTINUATION frames",
       {{times(50, kOpenBlock + times(31, kEmptyContinuation) + kLastContinuation)}},
       ""},
      {"a block of 64 KiB",
       {{frame(0x1, 0, 1, Bytes(16384, 0x82)) + times(3, frame(0x9, 0, 1, Bytes(16384, 0x82))) +
         frame(0x9, 0x4, 1)}},
       ""},
      {"a block past 64 KiB",
       {{frame(0x1, 0, 1, Bytes(16384, 0x82)) + times(3, frame(0x9, 0, 1, Bytes(16384, 0x82))) +
         frame(0x9, 0x4, 1, Bytes(1, 0x82))}},
       "header block size"},
      {"a PUSH_PROMISE block is bounded alike",
       {{frame(0x5, 0, 1, Bytes(100, 0)) + times(33, kEmptyContinuation)}},
       "CONTINUATION flood"},
      // Budgets refill with time, up to their burst.
      {"SETTINGS at 2 a second for a minute", paced(120, kSettings, 500), ""},
      {"SETTINGS at 3 a second", paced(200, kSettings, 333), "SETTINGS flood"},
      {"PINGs at 5 a second for a minute", paced(300, kPing, 200), ""},
      {"PINGs at 6 a second", paced(400, kPing, 166), "PING flood"},
      {"a pause refills no more than the burst",
       {{times(20, kSettings), 3600 * 1000}, {times(21, kSettings)}},
       "SETTINGS flood"},
      {"a second refills 2 SETTINGS", {{times(20, kSettings), 1000}, {times(2, kSettings)}}, ""},
      {"a second refills 2 SETTINGS, not 3",
       {{times(20, kSettings), 1000}, {times(3, kSettings)}},
       "SETTINGS flood"},
      {"empty DATA at 20 a second", paced(400, times(2, kEmptyData), 100), ""},
      {"empty DATA at 30 a second", paced(400, times(3, kEmptyData), 100), "empty DATA flood"},
  };
  // Every connection starts with the client preface, cut like the rest.
  for (Case& c : cases) c.steps[0].bytes = kPreface + c.steps[0].bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameGuard::Verdict expected =
        c.cause.empty() ? FrameGuard::Verdict::kFine : FrameGuard::Verdict::kClose;
    const Outcome whole = play(c.steps, [](size_t) { return std::vector<size_t>{}; });
    EXPECT_EQ(whole.verdict, expected);
    EXPECT_EQ(whole.cause, c.cause);
    // However the bytes are cut, the same verdict for the same cause.
    const size_t longest = std::max_element(c.steps.begin(), c.steps.end(), [](auto& a, auto& b) {
                             return a.bytes.size() < b.bytes.size();
                           })->bytes.size();
    const size_t ways = everyWay(longest).size();
    for (size_t w = 1; w < ways; ++w) {
      const Outcome cut = play(c.steps, [w](size_t size) {
        std::vector<std::vector<size_t>> all = everyWay(size);
        return w < all.size() ? all[w] : std::vector<size_t>{};
      });
      ASSERT_EQ(cut.verdict, expected) << "way " << w;
      ASSERT_EQ(cut.cause, c.cause) << "way " << w;
    }
  }
}

// Streams the visitor opens and resets before they are answered cost a tunnel stream each: a page's
// worth at once, then ten a second.
TEST(FrameGuard, RapidResetsCloseAndOtherEndsNever) {
  FrameGuard::Clock::time_point now{};
  FrameGuard guard({}, [&now] { return now; });
  for (int32_t id = 1; id < 10000; id += 2) {
    ASSERT_EQ(guard.onStreamClosed(id, true, true), FrameGuard::Verdict::kFine);
    ASSERT_EQ(guard.onStreamClosed(id, false, false), FrameGuard::Verdict::kFine);
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(guard.onStreamClosed(10001 + 2 * i, true, false), FrameGuard::Verdict::kFine) << i;
  }
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(guard.onStreamClosed(20001, true, false), FrameGuard::Verdict::kFine);
  EXPECT_EQ(guard.cause(), "");
  EXPECT_EQ(guard.onStreamClosed(20003, true, false), FrameGuard::Verdict::kClose);
  EXPECT_EQ(guard.cause(), "rapid reset");
}

// A visitor that opens connection after connection, each ending at its own budget, meets its
// address's budget, shared by every connection from it; another address keeps its own.
TEST(FrameGuard, RapidResetsAcrossConnectionsMeetTheirAddressesBudget) {
  SourceResets::Clock::time_point now{};
  SourceResets perSource(FrameBudget{250, 30}, 2);
  auto connectionFrom = [&](const std::string& source) {
    auto guard = std::make_unique<FrameGuard>(FrameGuardLimits{}, [&now] { return now; });
    guard->countResetsOfSource([&perSource, &now, source] { return perSource.spend(source, now); });
    return guard;
  };
  // Two connections of 100 and a third of 50 spend the address's 250.
  for (int connection = 0; connection < 3; ++connection) {
    std::unique_ptr<FrameGuard> guard = connectionFrom("198.18.0.7");
    const int resets = connection < 2 ? 100 : 50;
    for (int i = 0; i < resets; ++i)
      ASSERT_EQ(guard->onStreamClosed(1 + 2 * i, true, false), FrameGuard::Verdict::kFine)
          << connection << " " << i;
  }
  std::unique_ptr<FrameGuard> fourth = connectionFrom("198.18.0.7");
  EXPECT_EQ(fourth->onStreamClosed(1, true, false), FrameGuard::Verdict::kClose);
  EXPECT_EQ(fourth->cause(), "rapid reset across connections of one address");
  std::unique_ptr<FrameGuard> other = connectionFrom("198.18.0.9");
  EXPECT_EQ(other->onStreamClosed(1, true, false), FrameGuard::Verdict::kFine);
  // A second later the address has 30 more; answered streams never count.
  now += std::chrono::seconds(1);
  std::unique_ptr<FrameGuard> later = connectionFrom("198.18.0.7");
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(later->onStreamClosed(1 + 2 * i, true, false), FrameGuard::Verdict::kFine) << i;
  EXPECT_EQ(later->onStreamClosed(101, true, true), FrameGuard::Verdict::kFine);
  EXPECT_EQ(later->onStreamClosed(103, true, false), FrameGuard::Verdict::kClose);
}

// The record of addresses is bounded: past it, the one that has had the longest to refill is
// forgotten, and comes back with a full budget, which it had earned by then anyway.
TEST(SourceResets, RemembersABoundedNumberOfAddresses) {
  SourceResets::Clock::time_point now{};
  SourceResets perSource(FrameBudget{2, 1}, 2);
  EXPECT_TRUE(perSource.spend("a", now));
  EXPECT_TRUE(perSource.spend("a", now));
  EXPECT_FALSE(perSource.spend("a", now));
  now += std::chrono::milliseconds(10);
  EXPECT_TRUE(perSource.spend("b", now));
  now += std::chrono::milliseconds(10);
  EXPECT_FALSE(perSource.spend("a", now));  // still remembered: spent
  EXPECT_TRUE(perSource.spend("c", now));   // forgets b, refilled longest ago
  EXPECT_EQ(perSource.remembered(), 2u);
  EXPECT_FALSE(perSource.spend("a", now));
}

// Once closed, the guard looks at nothing more: the session ends the connection.
TEST(FrameGuard, StaysClosed) {
  FrameGuard::Clock::time_point now{};
  FrameGuard guard({}, [&now] { return now; });
  const Bytes flood = kPreface + times(21, kPing);
  ASSERT_EQ(guard.onReceived(flood), FrameGuard::Verdict::kClose);
  now += std::chrono::hours(1);
  EXPECT_EQ(guard.onReceived(kSettingsAck), FrameGuard::Verdict::kClose);
  EXPECT_EQ(guard.cause(), "PING flood");
}

}  // namespace
