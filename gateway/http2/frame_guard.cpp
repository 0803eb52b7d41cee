#include "http2/frame_guard.h"

namespace gateway {

FrameGuard::Verdict FrameGuard::onFrameHeader(uint8_t, uint8_t, size_t, int32_t) {
  return Verdict::kFine;
}

FrameGuard::Verdict FrameGuard::onStreamClosed(int32_t, bool, bool) { return Verdict::kFine; }

}  // namespace gateway
