// Threads of their own for the public side's TLS work, so that its crypto runs beside the relay
// thread instead of between its relays: the handshakes of new connections (asymmetric crypto),
// and the encryption of bulk answers (tls/tls_bulk_copy). Each thread runs an io_context of its
// own. Owned by the TlsSide and shared with the streams that send through them; stopped and
// joined when the gateway stops, before anything their work uses goes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace gateway {

class TlsThreads {
 public:
  explicit TlsThreads(size_t count);
  ~TlsThreads();
  TlsThreads(const TlsThreads&) = delete;
  TlsThreads& operator=(const TlsThreads&) = delete;

  // The executor of the next thread in turn; none once stopped. For the relay thread only, which
  // posts to it at once: the executor is of no use once the threads have stopped.
  std::optional<asio::any_io_executor> next();
  // The same in two steps, for work that must run in order on one thread: a thread chosen in
  // turn, then its executor each time work is posted to it (none once stopped).
  size_t pick();
  std::optional<asio::any_io_executor> executorOf(size_t thread);
  // Ends the threads; work still waiting there is dropped, and handshakes under way there with
  // it, their connections closed. For the relay thread only.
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
