// The per-connection guard against floods of HTTP/2 frames: the session hands it every byte the
// visitor sends, before the library sees them, and tells it every stream's end; the guard closes
// the connection when a kind of cheap frame comes faster than its budget. One guard per connection,
// owned by its session, on the gateway's io_context thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace gateway {

// A token bucket: `burst` frames at once, then `perSecond` more each second.
struct FrameBudget {
  uint32_t burst;
  uint32_t perSecond;
};

// The bounds a guard keeps. A browser's page sends a few SETTINGS, PINGs and PRIORITY frames per
// connection and cancels at most a page's streams at once on leaving it: the budgets leave it that
// room many times over and bound what a flood may cost per second.
struct FrameGuardLimits {
  FrameBudget settings{20, 2};
  FrameBudget pings{20, 5};
  FrameBudget priorities{200, 100};        // PRIORITY and PRIORITY_UPDATE
  FrameBudget tinyWindowUpdates{200, 50};  // increments below tinyWindowIncrement, zero included
  // RST_STREAM frames on any stream: more than the guard may have read ahead of the library's
  // closing the streams that a rapid reset cancels, and less than the library's own limit (1000,
  // then 33 a second) so that the guard names the cause.
  FrameBudget resets{1000, 30};
  FrameBudget rapidResets{100, 10};   // streams the visitor reset before they were answered
  FrameBudget emptyData{100, 20};     // zero-length DATA that does not end its stream
  FrameBudget unknownFrames{50, 10};  // types the gateway does not know, which the library skips
  uint32_t tinyWindowIncrement = 1024;
  // A header block's bounds, HEADERS and its CONTINUATION frames together, as sent (compressed):
  // the session sets the library's own bound on CONTINUATION frames to the same.
  size_t maxContinuations = 32;
  size_t maxHeaderBlock = 64 * 1024;
};

class FrameGuard {
 public:
  enum class Verdict { kFine, kClose };
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit FrameGuard(FrameGuardLimits limits = {}, Now now = Clock::now);

  // Every byte the visitor sends, the client preface first, split anywhere: calls onFrameHeader for
  // each frame's header as it completes, and kClose once any says so (later bytes are not looked
  // at).
  Verdict onReceived(std::span<const uint8_t> bytes);
  // Every frame received, before its payload: kClose ends the connection. A WINDOW_UPDATE's
  // increment comes through onWindowUpdate once its payload is in.
  Verdict onFrameHeader(uint8_t type, uint8_t flags, size_t length, int32_t streamId);
  Verdict onWindowUpdate(int32_t streamId, uint32_t increment);
  // Every stream's end: reset by the visitor or not, answered (a status sent) or not.
  Verdict onStreamClosed(int32_t streamId, bool byVisitorReset, bool answered);
  // Why the last kClose was given, "rapid reset": a refusal's qualifier.
  std::string_view cause() const { return cause_; }
  // Counts each stream reset before its answer against the connection's source address too:
  // `spend` is false once that source has none left, which ends this connection.
  void countResetsOfSource(std::function<bool()> spend) { sourceResets_ = std::move(spend); }

 private:
  struct Bucket {
    FrameBudget budget;
    uint64_t milliTokens;
    Clock::time_point refilled;
  };
  Verdict spend(Bucket& bucket, std::string_view cause);
  Verdict close(std::string_view cause);
  Verdict onHeaderBlock(uint8_t type, uint8_t flags, size_t length);

  FrameGuardLimits limits_;
  Now now_;
  Bucket settings_, pings_, priorities_, tinyWindowUpdates_, resets_, rapidResets_, emptyData_,
      unknownFrames_;
  // The header block being received: its CONTINUATION frames and bytes so far.
  bool inHeaderBlock_ = false;
  size_t continuations_ = 0;
  size_t headerBlockBytes_ = 0;
  // Where onReceived stands in the byte stream.
  size_t prefaceLeft_;
  std::array<uint8_t, 9> head_{};
  size_t headFilled_ = 0;
  size_t payloadLeft_ = 0;
  bool readingWindowUpdate_ = false;  // its 4 payload bytes are kept in windowUpdate_
  std::array<uint8_t, 4> windowUpdate_{};
  size_t windowUpdateFilled_ = 0;
  int32_t windowUpdateStream_ = 0;
  std::string cause_;
  std::function<bool()> sourceResets_;
};

}  // namespace gateway
