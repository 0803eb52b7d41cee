/*
 * Arms a timer that closes the socket or cancels its operations; the destructor disarms it through
 * the State that both share.
 */
#include "deadline.h"

#include "common/net.h"

Deadline::Deadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
                   OnExpiry onExpiry)
    : state_(std::make_shared<State>(socket.get_executor())) {
  state_->socket = &socket;
  state_->timer.expires_after(limit);
  state_->timer.async_wait([state = state_, onExpiry](const asio::error_code& ec) {
    // Cancelling cannot recall a handler already queued as expired; the null socket stops that
    // one.
    if (ec || !state->socket) return;
    state->expired = true;
    if (onExpiry == OnExpiry::kClose) {
      closeQuietly(*state->socket);
      return;
    }
    asio::error_code ignored;
    state->socket->cancel(ignored);
  });
}

Deadline::~Deadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}
