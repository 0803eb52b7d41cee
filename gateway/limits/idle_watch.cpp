/*
 * Re-arms one timer for as long as the byte count changes between looks, and calls onIdle once
 * when it does not.
 */
#include "limits/idle_watch.h"

namespace gateway {

IdleWatch::IdleWatch(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
                     std::function<uint64_t()> moved, std::function<void()> onIdle)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->moved = std::move(moved);
  state_->onIdle = std::move(onIdle);
  state_->limit = limit;
  state_->lastSeen = state_->moved();
  look(state_);
}

void IdleWatch::look(std::shared_ptr<State> state) {
  state->timer.expires_after(state->limit);
  state->timer.async_wait([state](const asio::error_code& ec) {
    if (ec || !state->moved) return;
    const uint64_t now = state->moved();
    // With a limit of 30 s and the last byte at 1 s, the look at 30 s sees a change and the one at
    // 60 s ends the stream.
    if (now != state->lastSeen) {
      state->lastSeen = now;
      look(state);
      return;
    }
    state->expired = true;
    state->onIdle();
  });
}

IdleWatch::~IdleWatch() {
  state_->moved = nullptr;
  state_->onIdle = nullptr;
  state_->timer.cancel();
}

}  // namespace gateway
