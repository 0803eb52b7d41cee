// A reader over one TCP connection that returns whole lines and hands over whatever it has
// buffered beyond them, so nothing is lost between reading lines and copying in bulk.
// The reader refers to the socket; the socket's owner keeps it alive and closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxLineLength = 1024 * 1024;  // an endless line must not grow memory

  explicit LineReader(asio::ip::tcp::socket& socket) : socket_(socket) {}

  // The bytes up to and including the next line feed, gathered across refills. Fails when the
  // connection ends or fails first ("EOF" for a clean end; the partial text is dropped), or
  // when the line grows past kMaxLineLength.
  asio::awaitable<Result<std::string>> readLine();

  // The next bytes of the connection: what is buffered first, else one read from the socket.
  // The view stays valid until the next call. A clean end of the connection is "EOF".
  asio::awaitable<Result<asio::const_buffer>> readSome();

  size_t buffered() const { return end_ - start_; }

  // Frees the buffer when nothing is left in it, for a reader whose connection is now read in
  // bulk elsewhere; a later read allocates it again.
  void releaseBuffer();

 private:
  asio::awaitable<asio::error_code> refill();

  asio::ip::tcp::socket& socket_;
  std::unique_ptr<char[]> buffer_;  // allocated on first use, so idle readers hold nothing
  size_t capacity_ = 0;
  size_t start_ = 0, end_ = 0;  // the buffered bytes
};
