// A bound on a stream whose bytes stop moving: while the watch lives, it looks at a count of
// bytes every `limit`, and when the count has not grown since the last look, it calls `onIdle`,
// which ends the stream (by closing what its owner may close).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace gateway {

class IdleWatch {
 public:
  // Whatever `moved` and `onIdle` touch must outlive the watch. A stream is ended after between
  // one and two limits without progress.
  IdleWatch(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
            std::function<uint64_t()> moved, std::function<void()> onIdle);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    std::function<uint64_t()> moved;  // both cleared when the watch goes
    std::function<void()> onIdle;
    std::chrono::steady_clock::duration limit{};
    uint64_t lastSeen = 0;
    bool expired = false;
  };
  static void look(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the timer's handler, which may run later
};

}  // namespace gateway
