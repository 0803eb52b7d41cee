/*
 * Runs one io_context per thread and hands out their executors in turn, until stop() ends and
 * joins them all.
 */
#include "tls/handshake_threads.h"

namespace gateway {

HandshakeThreads::HandshakeThreads(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto thread = std::make_unique<Thread>();
    // The thread keeps a pointer to its context, which stays valid as threads_ grows because each
    // Thread has its own allocation.
    thread->runner = std::thread([context = &thread->context] { context->run(); });
    threads_.push_back(std::move(thread));
  }
}

HandshakeThreads::~HandshakeThreads() { stop(); }

std::optional<asio::any_io_executor> HandshakeThreads::next() {
  if (threads_.empty()) return std::nullopt;
  turn_ = (turn_ + 1) % threads_.size();
  return asio::any_io_executor(threads_[turn_]->context.get_executor());
}

void HandshakeThreads::stop() {
  // All are told to stop before any is joined, so they wind down together.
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
