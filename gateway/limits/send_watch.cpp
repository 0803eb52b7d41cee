#include "limits/send_watch.h"

#include <poll.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace gateway {

uint64_t unacknowledgedBytes(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return 0;
#ifdef __linux__
  int unacknowledged = 0;  // TCP's send queue: sent and not acknowledged, and not yet sent
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0)
    return unacknowledged > 0 ? static_cast<uint64_t>(unacknowledged) : 0;
#endif
  pollfd asked{socket.native_handle(), POLLOUT, 0};
  return ::poll(&asked, 1, 0) == 0 ? 1 : 0;  // no event at all: the send buffer is full
}

SendWatch::SendWatch(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
                     std::function<uint64_t()> sent, std::function<void()> onStalled)
    : state_(std::make_shared<State>(socket.get_executor())) {
  state_->socket = &socket;
  state_->sent = std::move(sent);
  state_->onStalled = std::move(onStalled);
  state_->limit = limit;
  state_->lastTaken = state_->sent() - unacknowledgedBytes(socket);
  look(state_);
}

void SendWatch::look(std::shared_ptr<State> state) {
  state->timer.expires_after(state->limit);
  state->timer.async_wait([state](const asio::error_code& ec) {
    if (ec || !state->socket) return;
    const uint64_t waiting = unacknowledgedBytes(*state->socket);
    // What the peer has acknowledged: a count that moves whenever it takes a byte, however
    // slowly, and also when more is handed over (the count of what was sent can lag behind a
    // write that the system took in part).
    const uint64_t taken = state->sent() - waiting;
    if (taken != state->lastTaken || waiting == 0) {
      state->lastTaken = taken;
      look(state);
      return;
    }
    state->onStalled();
  });
}

SendWatch::~SendWatch() {
  state_->socket = nullptr;
  state_->sent = nullptr;
  state_->onStalled = nullptr;
  state_->timer.cancel();
}

}  // namespace gateway
