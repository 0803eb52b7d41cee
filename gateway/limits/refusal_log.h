// A log of refusals that writes one line per cause and then a count, never one line per refused
// connection, so that a flood cannot flood the log. Used on the gateway's io_context thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace gateway {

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
  // How many refusals of each cause were noted so far, logged or not.
  const std::map<std::string, uint64_t>& noted() const { return noted_; }

 private:
  struct Seen {
    Clock::time_point logged;
    uint64_t unlogged = 0;
  };
  Clock::duration interval_;
  std::map<std::string, Seen> causes_;  // a handful of fixed causes
  std::map<std::string, uint64_t> noted_;
};

}  // namespace gateway
