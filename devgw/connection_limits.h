// What keeps the gateway standing when it faces the public: budgets of connections (in total
// and per source address) and a log of refusals that writes one line per cause and then a count,
// never one line per refused connection. Used on the gateway's io_context thread only.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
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

// The process's limit of open descriptors (RLIMIT_NOFILE, soft), or a modest guess.
size_t descriptorLimit();
