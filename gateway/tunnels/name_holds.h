// Names kept for a while after their tunnel ended, for the token that tunnel registered with,
// so that a client whose connection blipped gets its name (and its visitors) back and a client
// that polls for the name does not. Used on the gateway's io_context thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace gateway {

class NameHolds {
 public:
  using Clock = std::chrono::steady_clock;

  // Each hold lasts `grace`; at most `most` are kept at once. Past that the token keeping the
  // most names loses its oldest, so that a token that churns tunnels frees its own names, not
  // everyone's. A zero grace keeps none.
  NameHolds(std::chrono::milliseconds grace, size_t most) : grace_(grace), most_(most) {}

  // Keeps `name` for `token` from `now` on; the token stays in memory only.
  void hold(const std::string& name, std::string token, Clock::time_point now);

  // The token the name is kept for at `now`, or nullptr when it is free. Valid until the next
  // call.
  const std::string* holder(const std::string& name, Clock::time_point now);

  // Ends the hold on `name` (its token took it back).
  void release(const std::string& name);
  // Ends every hold whose token `gone` says is no longer one that names are kept for.
  void releaseWhere(const std::function<bool(const std::string& token)>& gone);

  size_t size() const { return byName_.size(); }

 private:
  struct Hold {
    std::string token;
    Clock::time_point until;
    uint64_t serial;  // which of the queues' entries is this hold's
  };
  struct Queued {
    std::string name;
    uint64_t serial;
  };
  // A queue of holds, oldest first. Every hold lasts as long, so this is also the order in which
  // they end. Released or renewed holds leave their entries behind until they reach the front or
  // the queue is compacted.
  using Queue = std::deque<Queued>;
  struct TokenHolds {
    size_t live = 0;
    Queue order;
  };

  bool isCurrent(const Queued& entry) const;
  void forget(std::unordered_map<std::string, Hold>::iterator hold);
  void endOldestOfBusiestToken();
  void prune(Clock::time_point now);
  void compact(Queue& queue, size_t live) const;

  std::chrono::milliseconds grace_;
  size_t most_;
  uint64_t nextSerial_ = 0;
  std::unordered_map<std::string, Hold> byName_;
  Queue order_;
  std::unordered_map<std::string, TokenHolds> byToken_;
};

}  // namespace gateway
