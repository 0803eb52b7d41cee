// The store lookups of names that a node's routes lack while its route watch is down: one in
// flight per name, whose answer every visitor of that name waits for; names the store did not
// give a node for are remembered for a short while; and a bound on lookups in flight in all,
// past which a name is answered as unknown at once. So a flood of visitors for random names
// costs the store a bounded number of calls. Owned by the cluster; used on its thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace gateway {

struct LookupLimits {
  size_t mostAtOnce = 8;                       // lookups in flight in all
  std::chrono::milliseconds remembered{1000};  // how long an unknown name stays so
  size_t mostRemembered = 4096;                // unknown names remembered at once
};

// What a lookup found.
struct LookedUp {
  std::optional<std::string> node;  // the node that holds the name; none: unknown
  bool refused = false;             // too many lookups were under way: the store was not asked
};

class RouteLookups {
 public:
  using Clock = std::chrono::steady_clock;
  // Asks the store for the node of a name: none when it has none or failed.
  using Ask = std::function<asio::awaitable<std::optional<std::string>>()>;

  RouteLookups(asio::any_io_executor executor, LookupLimits limits)
      : executor_(std::move(executor)), limits_(limits) {}

  // The node of `name`: by `ask`, by the lookup of the same name under way, or unknown at once
  // when the store had none for it just now or `mostAtOnce` lookups are under way.
  asio::awaitable<LookedUp> nodeOf(std::string name, Ask ask);

  size_t inFlight() const { return flights_.size(); }
  const LookupLimits& limits() const { return limits_; }

 private:
  struct Flight {
    explicit Flight(const asio::any_io_executor& executor) : done(executor) {}
    asio::steady_timer done;  // cancelled when the answer is in: that wakes every waiter
    std::optional<std::string> node;
  };
  bool knownUnknown(const std::string& name, Clock::time_point now);
  void rememberUnknown(const std::string& name, Clock::time_point now);

  asio::any_io_executor executor_;
  LookupLimits limits_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::unordered_map<std::string, Clock::time_point> unknown_;  // name → until when
  // Oldest first; an entry whose name was remembered again since stands for nothing.
  std::deque<std::pair<std::string, Clock::time_point>> unknownOrder_;
};

}  // namespace gateway
