// A reader over one byte stream (a TCP connection, or anything with asio's async_read_some)
// that returns whole lines and hands over whatever it has buffered beyond them, so nothing is
// lost between reading lines and copying in bulk. The reader refers to the stream; the
// stream's owner keeps it alive and closes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "common/error.h"

template <typename Stream>
class BasicLineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxLineLength = 1024 * 1024;  // an endless line must not grow memory

  explicit BasicLineReader(Stream& stream) : stream_(stream) {}
  // A reader whose lines are at most `maxLineLength` bytes, line feed included. With
  // `bufferOnceReadable`, no buffer is held until the stream has bytes to read (a server that
  // keeps many silent connections holds nothing for them); the stream must then be a socket.
  BasicLineReader(Stream& stream, size_t maxLineLength, bool bufferOnceReadable)
      : stream_(stream), maxLineLength_(maxLineLength), bufferOnceReadable_(bufferOnceReadable) {}

  // The bytes up to and including the next line feed, gathered across refills. Fails when the
  // stream ends or fails first ("EOF" for a clean end; the partial text is dropped), or when
  // the line grows past its longest (kMaxLineLength unless the reader was given another), which
  // lineTooLong() then tells.
  asio::awaitable<Result<std::string>> readLine();

  // The next bytes of the stream: what is buffered first, else one read from the stream.
  // The view stays valid until the next call. A clean end of the stream is "EOF".
  asio::awaitable<Result<asio::const_buffer>> readSome();

  size_t buffered() const { return end_ - start_; }
  // The last readLine failed because its line was longer than the longest taken.
  bool lineTooLong() const { return lineTooLong_; }

  // Hands over what is buffered beyond the lines read, so that a caller can send it on together
  // with the last line; the view stays valid until the next read or releaseBuffer().
  asio::const_buffer takeBuffered() {
    asio::const_buffer bytes(buffer_.get() + start_, buffered());
    start_ = end_;
    return bytes;
  }

  // Frees the buffer when nothing is left in it, for a reader whose stream is now read in bulk
  // elsewhere; a later read allocates it again.
  void releaseBuffer();

 private:
  asio::awaitable<asio::error_code> refill();

  Stream& stream_;
  size_t maxLineLength_ = kMaxLineLength;
  bool bufferOnceReadable_ = false;
  bool lineTooLong_ = false;
  std::unique_ptr<char[]> buffer_;  // allocated on first use, so idle readers hold nothing
  size_t capacity_ = 0;
  size_t start_ = 0, end_ = 0;  // the buffered bytes
};

// The reader over a TCP connection, which is what the program uses; it is compiled once, in
// line_reader.cpp.
using LineReader = BasicLineReader<asio::ip::tcp::socket>;
extern template class BasicLineReader<asio::ip::tcp::socket>;

template <typename Stream>
asio::awaitable<asio::error_code> BasicLineReader<Stream>::refill() {
  if (!buffer_) {
    if constexpr (requires { stream_.async_wait(Stream::wait_read, asio::use_awaitable); }) {
      if (bufferOnceReadable_) {
        auto [waited] = co_await stream_.async_wait(
            Stream::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
        if (waited) co_return waited;
      }
    }
    buffer_ = std::make_unique<char[]>(kBufferSize);
    capacity_ = kBufferSize;
  }
  start_ = end_ = 0;
  auto [ec, n] = co_await stream_.async_read_some(
      asio::buffer(buffer_.get(), capacity_), asio::experimental::as_tuple(asio::use_awaitable));
  end_ = n;
  co_return n > 0 ? asio::error_code{} : ec;
}

template <typename Stream>
asio::awaitable<Result<std::string>> BasicLineReader<Stream>::readLine() {
  std::string line;
  for (;;) {
    const char* begin = buffer_.get() + start_;
    const void* feed = buffered() ? std::memchr(begin, '\n', buffered()) : nullptr;
    const size_t take = feed ? static_cast<const char*>(feed) - begin + 1 : buffered();
    if (line.size() + take > maxLineLength_) {
      start_ += take;
      lineTooLong_ = true;
      co_return Error{"line longer than " + std::to_string(maxLineLength_) + " bytes"};
    }
    line.append(begin, take);
    start_ += take;
    if (feed) co_return line;
    asio::error_code ec = co_await refill();
    if (ec) co_return errorFrom(ec);
  }
}

template <typename Stream>
asio::awaitable<Result<asio::const_buffer>> BasicLineReader<Stream>::readSome() {
  if (!buffered()) {
    asio::error_code ec = co_await refill();
    if (ec) co_return errorFrom(ec);
  }
  asio::const_buffer bytes(buffer_.get() + start_, buffered());
  start_ = end_;
  co_return bytes;
}

template <typename Stream>
void BasicLineReader<Stream>::releaseBuffer() {
  if (buffered()) return;
  buffer_.reset();
  capacity_ = 0;
  start_ = end_ = 0;
}
