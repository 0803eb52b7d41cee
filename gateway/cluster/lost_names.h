// Names that a tunnel held for its token in the store and lost without a release: the node that
// held them crashed, or was fenced, and its lease lapsed, so their value went with no kept value
// in its place. Seen from the route watch, and kept here for that token for the grace time from
// when they went, as the node itself would have kept them. Owned by the cluster; used on its
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "tunnels/name_holds.h"

namespace gateway {

class LostNames {
 public:
  using Clock = std::chrono::steady_clock;
  // Each lost name is kept for `grace`, at most `most` at once (the oldest ends early).
  LostNames(std::chrono::milliseconds grace, size_t most) : kept_(grace, most) {}

  // The name's value now names the token digest it is held for (empty: none, or kept in the
  // store already): whatever was kept here is moot, the store decides again.
  void held(const std::string& name, const std::string& tokenDigest);
  // The name's value was deleted at `now`.
  void gone(const std::string& name, Clock::time_point now);
  // The routes are read whole again: held() follows for every name there, then endRead(), which
  // takes every name held for a token before and missing now as gone at `now`.
  void startRead() { ++read_; }
  void endRead(Clock::time_point now);

  // The token digest that the name is kept for at `now`, or nullptr. Valid until the next call.
  const std::string* keptFor(const std::string& name, Clock::time_point now) {
    return kept_.holder(name, now);
  }
  // The name's token took it back.
  void taken(const std::string& name) { kept_.release(name); }
  // Names held or kept for a token digest that `gone` says is no longer accepted are kept no
  // more, now or when they go.
  void forgetWhere(const std::function<bool(const std::string& tokenDigest)>& gone);

 private:
  struct Held {
    std::string tokenDigest;
    uint64_t read;  // the last whole read that had it
  };
  NameHolds kept_;
  std::unordered_map<std::string, Held> held_;  // names held for a token, by the routes
  uint64_t read_ = 0;
};

}  // namespace gateway
