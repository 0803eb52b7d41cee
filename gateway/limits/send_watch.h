// A bound on a connection whose peer stops taking what is sent to it: while the watch lives, it
// looks every `limit`, and when the peer has acknowledged no byte more since the last look
// while bytes wait for it, it calls `onStalled`, which ends the stream (by closing or
// cancelling what its owner may). Bytes late from the other side are not this watch's to
// bound: with nothing waiting for the peer, it is never stalled.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace gateway {

class SendWatch {
 public:
  // `socket`, and whatever `sent` and `onStalled` touch, must outlive the watch. `sent` counts
  // the bytes handed to the socket so far. A stream is ended after between one and two limits
  // in which its peer took nothing.
  SendWatch(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
            std::function<uint64_t()> sent, std::function<void()> onStalled);
  ~SendWatch();
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    asio::ip::tcp::socket* socket = nullptr;  // the three cleared when the watch goes
    std::function<uint64_t()> sent;
    std::function<void()> onStalled;
    std::chrono::steady_clock::duration limit{};
    uint64_t lastTaken = 0;
  };
  static void look(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the timer's handler, which may run later
};

// The bytes handed to the system for `socket` that its peer has not acknowledged yet (0 for a
// closed or failed socket). Where the system cannot say, 1 while the send buffer is full, else 0.
uint64_t unacknowledgedBytes(asio::ip::tcp::socket& socket);

}  // namespace gateway
