// A public request's stream from its OPEN line until its data connection arrives: the registry
// holds it while it waits, whoever asked for it shares it, and the pairing hands over the data
// connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace gateway {

struct PendingStream {
  // Made as its OPEN line is queued.
  explicit PendingStream(asio::any_io_executor executor)
      : wake(executor), opened(std::chrono::steady_clock::now()) {}
  // Hands over the stream's data connection, and what came right behind its DATA line, and
  // wakes whoever waits for it.
  void pair(asio::ip::tcp::socket socket, std::string early) {
    data.emplace(std::move(socket));
    fromData = std::move(early);
    wake.cancel();
  }
  std::string id;
  asio::steady_timer wake;                   // cancelled when the data side arrives or gives up
  std::optional<asio::ip::tcp::socket> data;  // set on pairing
  std::string fromData;                      // bytes that came right behind the DATA line
  std::chrono::steady_clock::time_point opened;  // how soon it arrives sets the tunnel's window
};

}  // namespace gateway
