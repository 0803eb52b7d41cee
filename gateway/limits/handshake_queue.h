// A bounded set of connections that have not yet said what they are. When it is full, the
// oldest is ended to make room: a real client says what it is within moments, so what has
// stayed silent longest is the least likely to be one, and a flood cannot lock clients out.
// Used on the gateway's io_context thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace gateway {

class HandshakeQueue : public std::enable_shared_from_this<HandshakeQueue> {
 public:
  explicit HandshakeQueue(size_t limit) : limit_(limit) {}

  // Makes room (calling `end` of the oldest entries) and enters `end`; the entry stays until
  // the returned slot is destroyed. `end` must stay callable for as long.
  std::shared_ptr<void> enter(std::function<void()> end);
  // How many entries were ended to make room so far.
  uint64_t evicted() const { return evicted_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::function<void()> end;
    bool live = true;
  };
  size_t limit_;
  uint64_t evicted_ = 0;
  std::list<std::shared_ptr<Entry>> entries_;  // oldest first
};

}  // namespace gateway
