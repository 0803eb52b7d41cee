// The traffic inspector's memory: the last requests of each tunnel, as their exchanges copied
// them, within three bounds: the bytes kept of each body, the requests kept per tunnel, and the
// memory of the whole gateway, the oldest entry dropped first. The store owns its entries; an
// exchange in flight shares its own entry's tap until it ends. Used on the gateway's io_context
// thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange_tap.h"

namespace gateway {

struct CaptureLimits {
  size_t bodyBytes = 256 * 1024;        // of each body kept; the rest counted only
  size_t perTunnel = 100;               // entries kept per tunnel
  size_t memory = 64 * 1024 * 1024;     // bytes of every entry of the gateway together
};

enum class CaptureKind { kHttp, kWebSocket, kConnect };
enum class CaptureState { kOpen, kDone, kCut };

struct CapturedRequest {
  uint64_t serial = 0;
  std::string id;       // opaque, unique in this process
  std::string tunnel;   // its subdomain
  std::string owner;    // who may see it (inspect/viewers.h); empty: only the loopback listener
  std::string method, target;
  std::string visitor;  // the visitor's address (the one a trusted front's PROXY header names)
  bool https = false;
  CaptureKind kind = CaptureKind::kHttp;
  CaptureState state = CaptureState::kOpen;
  int status = 0;
  ExchangeTap::Clock::time_point startedAt;
  size_t requestHeadSize = 0;
  size_t bodyBound = 0;  // the most bytes of each body kept
  std::shared_ptr<ExchangeTap> tap;
  std::optional<std::string> replayOf;
  bool relayed = false;  // a WebSocket or CONNECT relay followed the handshake
  uint64_t relayToLocal = 0, relayToVisitor = 0;
  size_t charged = 0;    // what the memory bound counts for it
};

// What begin() needs of a request whose head was read.
struct RequestOpening {
  std::string tunnel, owner, method, target, visitor;
  bool https = false;
  size_t headSize = 0;
  std::optional<std::string> replayOf;
};

class Capture {
 public:
  explicit Capture(CaptureLimits limits) : limits_(limits) {}

  // A new entry for a request whose exchange begins, with the tap the exchange fills. A tunnel
  // whose owner changed (its name taken again by someone else) starts with no history.
  std::shared_ptr<CapturedRequest> begin(RequestOpening opening);
  // The exchange ended: its answer's status, whether it went whole, and after a switch of
  // protocols the relay's counts. Bodies past the bound are let go of, the memory bound applied.
  void finish(const std::shared_ptr<CapturedRequest>& entry, int status, bool whole);
  void finishRelay(const std::shared_ptr<CapturedRequest>& entry, uint64_t toLocal,
                   uint64_t toVisitor);

  // The entries whose owner `sees` accepts, newest first.
  std::vector<std::shared_ptr<const CapturedRequest>> newestFirst(
      const std::function<bool(const std::string& owner)>& sees) const;
  std::shared_ptr<const CapturedRequest> find(const std::string& id) const;

  // Called with each entry as it begins and as it ends.
  std::function<void(const CapturedRequest&)> changed;

  size_t memoryUsed() const { return used_; }
  size_t entryCount() const { return entries_.size(); }
  const CaptureLimits& limits() const { return limits_; }

 private:
  struct TunnelHistory {
    std::string owner;
    std::deque<uint64_t> serials;  // oldest first
  };
  void charge(CapturedRequest& entry);
  void dropOldest();
  void drop(uint64_t serial);

  CaptureLimits limits_;
  uint64_t next_ = 1;
  size_t used_ = 0;
  std::map<uint64_t, std::shared_ptr<CapturedRequest>> entries_;  // oldest first
  std::map<std::string, TunnelHistory> tunnels_;
  std::map<std::string, uint64_t> byId_;
};

// Bytes a captured head may take past the body's bound: the largest head the framing reads.
inline constexpr size_t kCapturedHeadRoom = 64 * 1024;

}  // namespace gateway
