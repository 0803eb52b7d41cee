#include "common/line_reader.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<asio::error_code> LineReader::refill() {
  if (!buffer_) {
    buffer_ = std::make_unique<char[]>(kBufferSize);
    capacity_ = kBufferSize;
  }
  start_ = end_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.get(), capacity_), kNoThrow);
  end_ = n;
  co_return n > 0 ? asio::error_code{} : ec;
}

asio::awaitable<Result<std::string>> LineReader::readLine() {
  std::string line;
  for (;;) {
    const char* begin = buffer_.get() + start_;
    const void* feed = buffered() ? std::memchr(begin, '\n', buffered()) : nullptr;
    const size_t take = feed ? static_cast<const char*>(feed) - begin + 1 : buffered();
    if (line.size() + take > kMaxLineLength) {
      start_ += take;
      co_return Error{"line longer than " + std::to_string(kMaxLineLength) + " bytes"};
    }
    line.append(begin, take);
    start_ += take;
    if (feed) co_return line;
    asio::error_code ec = co_await refill();
    if (ec) co_return errorFrom(ec);
  }
}

asio::awaitable<Result<asio::const_buffer>> LineReader::readSome() {
  if (!buffered()) {
    asio::error_code ec = co_await refill();
    if (ec) co_return errorFrom(ec);
  }
  asio::const_buffer bytes(buffer_.get() + start_, buffered());
  start_ = end_;
  co_return bytes;
}

void LineReader::releaseBuffer() {
  if (buffered()) return;
  buffer_.reset();
  capacity_ = 0;
  start_ = end_ = 0;
}
