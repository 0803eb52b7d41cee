// What keeps the gateway standing when it faces the public: budgets of connections (in total
// and per source address) and a log of refusals that writes one line per cause and then a count,
// never one line per refused connection. Used on the gateway's io_context thread only.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  // perAddress 0: no limit per source address.
  ConnectionBudget(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}

  enum class Verdict { kAdmitted, kTotalReached, kAddressReached };
  // On admission `slot` holds the connection's place until the last copy of it is destroyed.
  Verdict admit(const asio::ip::address& from, std::shared_ptr<void>& slot);
  size_t inUse() const { return used_; }

 private:
  void release(const std::string& key);
  size_t total_, perAddress_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
};

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration interval = std::chrono::seconds(60)) : interval_(interval) {}

  // Logs `line` when its cause was not logged within the interval, adding how many refusals of
  // that cause went unlogged since; otherwise only counts it.
  void note(const std::string& cause, const std::string& line);
  // The same without the log: the line to write, if any.
  std::optional<std::string> admit(const std::string& cause, const std::string& line,
                                   Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point logged;
    uint64_t unlogged = 0;
  };
  Clock::duration interval_;
  std::map<std::string, Seen> causes_;  // a handful of fixed causes
};

// A bounded set of connections that have not yet said what they are. When it is full, the
// oldest is ended to make room: a real client says what it is within moments, so what has
// stayed silent longest is the least likely to be one, and a flood cannot lock clients out.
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

// The process's limit of open descriptors (RLIMIT_NOFILE, soft), or a modest guess.
size_t descriptorLimit();
