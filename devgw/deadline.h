// A time limit on a connection: when it passes before the Deadline goes out of scope, the
// connection is closed, or only its pending operations cancelled so that the owner can still
// say why before it closes; either way the pending read on it fails.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

class Deadline {
 public:
  enum class OnExpiry { kClose, kCancel };
  // The socket must outlive the Deadline.
  Deadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
           OnExpiry onExpiry = OnExpiry::kClose);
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
