// A time limit on a connection: when it passes before the Deadline goes out of scope, the
// operations pending on the connection are cancelled, so that they fail and the connection's
// owner can still say why before it closes it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace gateway {

class Deadline {
 public:
  // The socket must outlive the Deadline.
  Deadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::ip::tcp::socket* socket = nullptr;  // cleared when the Deadline goes
    bool expired = false;
  };
  std::shared_ptr<State> state_;  // shared with the timer's handler, which may run later
};

}  // namespace gateway
