// A bounded set of connections that have not yet said what they are. When it is full, room is
// made by ending the oldest connection of the source that holds the most places: a real client
// says what it is within moments, so a source that keeps many silent ones is flooding, and its
// flood ends its own connections, not those of other hosts. Used on the gateway's io_context
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "limits/source_counts.h"

namespace gateway {

class HandshakeQueue : public std::enable_shared_from_this<HandshakeQueue> {
 public:
  explicit HandshakeQueue(size_t limit) : limit_(limit) {}

  // Makes room (calling `end` of the entries chosen) and enters `end` for a connection from
  // `source`; the entry stays until the returned slot is destroyed. `end` must stay callable
  // for as long.
  std::shared_ptr<void> enter(const std::string& source, std::function<void()> end);
  // How many entries were ended to make room so far.
  uint64_t evicted() const { return evicted_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string source;
    std::function<void()> end;
    bool live = true;
  };
  using Entries = std::list<std::shared_ptr<Entry>>;
  void leave(Entries::iterator where);
  Entries::iterator heaviestOldest();

  size_t limit_;
  uint64_t evicted_ = 0;
  Entries entries_;                        // oldest first
  SourceCounts perSource_;  // places held, by source
};

}  // namespace gateway
