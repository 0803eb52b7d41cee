// Threads of their own for the public side's TLS handshakes, so that the asymmetric crypto of
// many new connections runs beside the relay thread instead of between its relays. Each thread
// runs an io_context of its own. Owned by the TlsSide; stopped and joined before it goes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace gateway {

class HandshakeThreads {
 public:
  explicit HandshakeThreads(size_t count);
  ~HandshakeThreads();
  HandshakeThreads(const HandshakeThreads&) = delete;
  HandshakeThreads& operator=(const HandshakeThreads&) = delete;

  // The executor of the next thread in turn; none once stopped. For the relay thread only.
  std::optional<asio::any_io_executor> next();
  // Ends the threads; handshakes under way there are dropped, their connections closed.
  void stop();

 private:
  struct Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread runner;
  };
  std::vector<std::unique_ptr<Thread>> threads_;
  size_t turn_ = 0;
};

}  // namespace gateway
