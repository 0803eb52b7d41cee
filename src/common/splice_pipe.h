// A kernel pipe through which a busy stream moves bytes from one socket to another without
// copying them through the program (Linux splice). A stream opens a pipe only while a burst of
// bytes flows and closes it when the source drains, so idle streams hold no descriptors beyond
// their sockets. Where the system has no splice, or no descriptor is left, there is no pipe and
// the caller copies through a buffer instead. This file's .cpp is the only Linux-specific one.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <system_error>

class SplicePipe {
 public:
  struct Moved {
    size_t bytes = 0;
    // would_block: nothing can move now; operation_not_supported: the system refuses to splice
    // this socket (nothing moved). No error and no bytes from fill: the source has ended.
    std::error_code error;
  };

  // A new pipe, or none where splicing is unavailable or no descriptors are left.
  static std::optional<SplicePipe> take();

  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&&) = delete;
  ~SplicePipe();  // closes the pipe, with any bytes still in it

  // What one call moves at most, and the size each pipe asks for (Linux's default limit for
  // a process without privileges): fewer, larger moves cost less per byte than the default
  // 64 KiB pipe's. Where the system refuses the size, the pipe keeps its own.
  static constexpr size_t kMoveAtOnce = 1024 * 1024;
  // A pipe smaller than this (the default size) is not worth splicing through.
  static constexpr size_t kSmallestUseful = 64 * 1024;

  // Moves what the socket has ready into the pipe, as much as fits and at most `most` bytes.
  // Call only when empty.
  Moved fill(asio::ip::tcp::socket& from, size_t most = kMoveAtOnce);
  // Moves bytes from the pipe into the socket, as many as it takes now.
  Moved drain(asio::ip::tcp::socket& to);
  size_t held() const { return held_; }

 private:
  SplicePipe(int readEnd, int writeEnd) : read_(readEnd), write_(writeEnd) {}

  int read_ = -1, write_ = -1;
  size_t held_ = 0;
};
