// Copy buffers for relaying bytes in bulk. A relay takes one only while a direction has bytes to
// move and gives it back once the socket is drained, so thousands of idle streams hold none and a
// busy one moves large chunks per system call. Given-back buffers are kept for reuse, a few dozen
// at most, per thread.
#pragma once

#include <asio/buffer.hpp>
#include <memory>

class CopyChunk {
 public:
  static constexpr size_t kSize = 64 * 1024;

  CopyChunk();
  ~CopyChunk();
  CopyChunk(const CopyChunk&) = delete;
  CopyChunk& operator=(const CopyChunk&) = delete;

  char* data() { return bytes_.get(); }
  asio::mutable_buffer buffer() { return asio::buffer(bytes_.get(), kSize); }

 private:
  std::unique_ptr<char[]> bytes_;
};
