/*
 * Follows the frame boundaries in a visitor's raw byte stream and charges cheap frames to token
 * buckets. onReceived skips the preface, collects each 9-byte frame header, has onFrameHeader
 * judge it and then skips the payload, keeping only that of a WINDOW_UPDATE. Its position outlives
 * the call, so it must be given every byte once and in order. Stream ends come separately through
 * onStreamClosed. Each refusal goes through close, and the cause it stores makes every later
 * onReceived refuse too.
 */
#include "http2/frame_guard.h"

#include <algorithm>

namespace gateway {

namespace {

// Frame types and flags as they come on the wire.
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                  kPushPromise = 0x5, kPing = 0x6, kGoaway = 0x7, kWindowUpdate = 0x8,
                  kContinuation = 0x9, kPriorityUpdate = 0x10;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr size_t kClientPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

// These texts end up in cause_ and must not be empty: onReceived takes a non-empty cause_ to mean
// that the guard has closed.
constexpr std::string_view kSettingsFlood = "SETTINGS flood";
constexpr std::string_view kPingFlood = "PING flood";
constexpr std::string_view kPriorityFlood = "PRIORITY flood";
constexpr std::string_view kTinyWindowUpdates = "tiny WINDOW_UPDATE flood";
constexpr std::string_view kResetFlood = "RST_STREAM flood";
constexpr std::string_view kRapidReset = "rapid reset";
constexpr std::string_view kRapidResetOfSource = "rapid reset across connections of one address";
constexpr std::string_view kEmptyDataFlood = "empty DATA flood";
constexpr std::string_view kUnknownFrameFlood = "unknown frame flood";
constexpr std::string_view kContinuationFlood = "CONTINUATION flood";
constexpr std::string_view kHeaderBlockSize = "header block size";

}  // namespace

FrameGuard::FrameGuard(FrameGuardLimits limits, Now now)
    : limits_(limits), now_(std::move(now)), prefaceLeft_(kClientPrefaceSize) {
  const Clock::time_point start = now_();
  // Buckets start full: a burst of 20 is 20000 thousandths, so 20 frames pass at once. The product
  // is widened to 64 bits first, as a large burst would overflow 32.
  auto full = [start](FrameBudget b) { return Bucket{b, uint64_t{b.burst} * 1000, start}; };
  settings_ = full(limits_.settings);
  pings_ = full(limits_.pings);
  priorities_ = full(limits_.priorities);
  tinyWindowUpdates_ = full(limits_.tinyWindowUpdates);
  resets_ = full(limits_.resets);
  rapidResets_ = full(limits_.rapidResets);
  emptyData_ = full(limits_.emptyData);
  unknownFrames_ = full(limits_.unknownFrames);
}

FrameGuard::Verdict FrameGuard::close(std::string_view cause) {
  cause_ = cause;
  return Verdict::kClose;
}

// Tokens are counted in thousandths so that a budget of a few per second refills by the millisecond
// without drift.
FrameGuard::Verdict FrameGuard::spend(Bucket& bucket, std::string_view cause) {
  const Clock::time_point now = now_();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - bucket.refilled).count();
  const uint64_t cap = uint64_t{bucket.budget.burst} * 1000;
  // Under a whole millisecond refilled stays where it was, so that the time between closely packed
  // frames adds up instead of being lost at each one.
  if (elapsed > 0) {
    // Milliseconds times tokens per second are thousandths of a token: at 2 a second, 500 ms gain
    // 1000, which is one frame.
    const uint64_t gained = uint64_t(elapsed) * bucket.budget.perSecond;
    bucket.milliTokens = std::min(cap, bucket.milliTokens + gained);
    bucket.refilled = now;
  }
  if (bucket.milliTokens < 1000) return close(cause);
  bucket.milliTokens -= 1000;
  return Verdict::kFine;
}

FrameGuard::Verdict FrameGuard::onHeaderBlock(uint8_t type, uint8_t flags, size_t length) {
  if (type == kContinuation) {
    // Outside a block the library refuses it as a protocol error; only the guard's sums matter.
    if (!inHeaderBlock_) return Verdict::kFine;
    continuations_ += 1;
    headerBlockBytes_ += length;
    // With a limit of 32 the 33rd CONTINUATION closes, however small the frames are; the byte sum
    // below catches few but large ones.
    if (continuations_ > limits_.maxContinuations) return close(kContinuationFlood);
  } else {
    continuations_ = 0;
    headerBlockBytes_ = length;
  }
  // Judged from the announced length, before the payload is in. A block of exactly the limit
  // passes.
  if (headerBlockBytes_ > limits_.maxHeaderBlock) return close(kHeaderBlockSize);
  inHeaderBlock_ = (flags & kEndHeaders) == 0;
  return Verdict::kFine;
}

FrameGuard::Verdict FrameGuard::onFrameHeader(uint8_t type, uint8_t flags, size_t length, int32_t) {
  switch (type) {
    case kHeaders:
    case kPushPromise:
    case kContinuation:
      return onHeaderBlock(type, flags, length);
    case kData:
      if (length == 0 && (flags & kEndStream) == 0) return spend(emptyData_, kEmptyDataFlood);
      return Verdict::kFine;  // the connection's window bounds the rest
    case kPriority:
    case kPriorityUpdate:
      return spend(priorities_, kPriorityFlood);
    case kRstStream:
      return spend(resets_, kResetFlood);
    case kSettings:
      // The flags are not looked at, so acknowledgements are charged as well; the same holds for
      // PING.
      return spend(settings_, kSettingsFlood);
    case kPing:
      return spend(pings_, kPingFlood);
    case kGoaway:
    case kWindowUpdate:
      return Verdict::kFine;  // a GOAWAY ends the talk; an update is judged by its
                              // increment
    default:
      return spend(unknownFrames_, kUnknownFrameFlood);
  }
}

FrameGuard::Verdict FrameGuard::onWindowUpdate(int32_t, uint32_t increment) {
  // At the default of 1024 an increment of 1023 costs a token and 1024 none. All streams and the
  // connection itself share this bucket.
  if (increment >= limits_.tinyWindowIncrement) return Verdict::kFine;
  return spend(tinyWindowUpdates_, kTinyWindowUpdates);
}

FrameGuard::Verdict FrameGuard::onStreamClosed(int32_t, bool byVisitorReset, bool answered) {
  if (!byVisitorReset || answered) return Verdict::kFine;
  // The source's budget is asked first and, when it refuses, the connection's own is left unspent.
  // The RST_STREAM frame itself was already charged to resets_ when its header came in.
  if (sourceResets_ && !sourceResets_()) return close(kRapidResetOfSource);
  return spend(rapidResets_, kRapidReset);
}

FrameGuard::Verdict FrameGuard::onReceived(std::span<const uint8_t> bytes) {
  if (!cause_.empty()) return Verdict::kClose;
  size_t at = 0;
  // The preface is only counted, not compared: a first read of 10 bytes leaves 14 to skip in the
  // next.
  const size_t skipped = std::min(prefaceLeft_, bytes.size());
  prefaceLeft_ -= skipped;
  at += skipped;
  while (at < bytes.size()) {
    if (payloadLeft_ > 0) {
      const size_t taken = std::min(payloadLeft_, bytes.size() - at);
      // The four bytes may arrive in several reads, so they are gathered before the increment is
      // worked out.
      if (readingWindowUpdate_) {
        std::copy_n(bytes.begin() + at, taken, windowUpdate_.begin() + windowUpdateFilled_);
        windowUpdateFilled_ += taken;
      }
      payloadLeft_ -= taken;
      at += taken;
      if (payloadLeft_ == 0 && readingWindowUpdate_) {
        readingWindowUpdate_ = false;
        // The top bit is reserved and masked off; the rest is big-endian, so 00 00 04 00 is 1024.
        const uint32_t increment = (uint32_t(windowUpdate_[0] & 0x7f) << 24) |
                                   (uint32_t(windowUpdate_[1]) << 16) |
                                   (uint32_t(windowUpdate_[2]) << 8) | windowUpdate_[3];
        if (onWindowUpdate(windowUpdateStream_, increment) == Verdict::kClose) {
          return Verdict::kClose;
        }
      }
      continue;
    }
    const size_t taken = std::min(head_.size() - headFilled_, bytes.size() - at);
    std::copy_n(bytes.begin() + at, taken, head_.begin() + headFilled_);
    headFilled_ += taken;
    at += taken;
    // The input ran out inside a frame header; headFilled_ keeps the place for the next call.
    if (headFilled_ < head_.size()) break;
    headFilled_ = 0;
    const size_t length = (size_t(head_[0]) << 16) | (size_t(head_[1]) << 8) | head_[2];
    const uint8_t type = head_[3], flags = head_[4];
    const int32_t streamId =
        int32_t((uint32_t(head_[5] & 0x7f) << 24) | (uint32_t(head_[6]) << 16) |
                (uint32_t(head_[7]) << 8) | head_[8]);
    if (onFrameHeader(type, flags, length, streamId) == Verdict::kClose) return Verdict::kClose;
    // Set only after the header passed. A length of 0 makes the next byte the start of another
    // header.
    payloadLeft_ = length;
    // Any other length is the library's frame size error; the guard need not read it.
    readingWindowUpdate_ = type == kWindowUpdate && length == 4;
    windowUpdateFilled_ = 0;
    windowUpdateStream_ = streamId;
  }
  return Verdict::kFine;
}

}  // namespace gateway
