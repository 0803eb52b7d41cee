/*
 * Arms one timer that cancels the socket's pending operations, with shared state so that the
 * handler may run after the destructor.
 */
#include "limits/deadline.h"

namespace gateway {

Deadline::Deadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(socket.get_executor())) {
  state_->socket = &socket;
  state_->timer.expires_after(limit);
  state_->timer.async_wait([state = state_](const asio::error_code& ec) {
    // Cancelling the timer cannot recall a handler already queued with success; the null socket
    // stops that one.
    if (ec || !state->socket) return;
    state->expired = true;
    asio::error_code ignored;
    state->socket->cancel(ignored);
  });
}

Deadline::~Deadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

}  // namespace gateway
