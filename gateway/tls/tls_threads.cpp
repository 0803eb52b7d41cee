/*
 * Runs a fixed set of threads, one io_context each, and deals work to them round robin; stop()
 * empties the list, after which lookups find no executor.
 */
#include "tls/tls_threads.h"

namespace gateway {

TlsThreads::TlsThreads(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto thread = std::make_unique<Thread>();
    thread->runner = std::thread([context = &thread->context] { context->run(); });
    threads_.push_back(std::move(thread));
  }
}

TlsThreads::~TlsThreads() { stop(); }

std::optional<asio::any_io_executor> TlsThreads::next() { return executorOf(pick()); }

size_t TlsThreads::pick() {
  if (threads_.empty()) return 0;
  // Advances before returning, so three threads are dealt as 1, 2, 0.
  turn_ = (turn_ + 1) % threads_.size();
  return turn_;
}

std::optional<asio::any_io_executor> TlsThreads::executorOf(size_t thread) {
  if (thread >= threads_.size()) return std::nullopt;
  return asio::any_io_executor(threads_[thread]->context.get_executor());
}

void TlsThreads::stop() {
  // All are told to stop before the first join, so they wind down side by side.
  for (auto& thread : threads_) {
    thread->work.reset();
    thread->context.stop();
  }
  for (auto& thread : threads_) {
    if (thread->runner.joinable()) thread->runner.join();
  }
  threads_.clear();  // each context goes with what it still held, closing those sockets
}

}  // namespace gateway
