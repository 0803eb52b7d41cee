// The per-connection guard against floods of HTTP/2 frames: the session asks it about every frame
// received, before its payload, and about every stream's end, and closes the connection when it
// says so. One guard per connection, owned by its session, on the gateway's io_context thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gateway {

// The bounds a guard keeps.
struct FrameGuardLimits {};

class FrameGuard {
 public:
  enum class Verdict { kFine, kClose };

  explicit FrameGuard(FrameGuardLimits limits = {}) : limits_(limits) {}

  // Every frame received, before its payload: kClose ends the connection.
  Verdict onFrameHeader(uint8_t type, uint8_t flags, size_t length, int32_t streamId);
  // Every stream's end: reset by the visitor or not, answered (a status sent) or not.
  Verdict onStreamClosed(int32_t streamId, bool byVisitorReset, bool answered);
  // Why the last kClose was given: a refusal's qualifier.
  std::string_view cause() const { return cause_; }

 private:
  FrameGuardLimits limits_;
  std::string cause_;
};

}  // namespace gateway
