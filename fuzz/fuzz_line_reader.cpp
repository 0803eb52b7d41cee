// The line reader over a stream in memory, fed a fuzzed byte stream in fuzzed pieces while a
// fuzzed plan mixes line reads and bulk reads: every byte comes out once, in order, as lines
// (each ending at its first line feed, none over the bound) or bulk pieces; a line over the
// bound is refused instead of kept; the end of the stream is reported only after the last byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/line_reader.h"

namespace {

// The pieces of the stream as a socket would deliver them when its writer paused between
// them: one read returns bytes of one piece at most. Each read completes on a later turn of
// the context, as a socket's does.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  MemoryStream(asio::io_context& context, std::vector<std::string> pieces)
      : executor_(context.get_executor()), pieces_(std::move(pieces)) {}

  executor_type get_executor() { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          asio::error_code ec;
          size_t n = 0;
          while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) ++piece_, offset_ = 0;
          if (piece_ == pieces_.size()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(into, asio::buffer(pieces_[piece_]) + offset_);
            offset_ += n;
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::vector<std::string> pieces_;
  size_t piece_ = 0, offset_ = 0;
};

using Reader = BasicLineReader<MemoryStream>;
constexpr size_t kMax = Reader::kMaxLineLength;
constexpr size_t kLongRuns = 1;  // at most per input, so that one input stays fast

void check(bool condition) {
  if (!condition) std::abort();
}

asio::awaitable<void> readAll(MemoryStream& from, const std::string& stream, uint64_t plan) {
  Reader reader(from);
  size_t pos = 0;
  for (unsigned step = 0;; ++step) {
    const bool bulk = (plan >> (step % 64)) & 1;
    if (bulk) {
      Result<asio::const_buffer> got = co_await reader.readSome();
      if (!got.ok()) {
        check(isEndOfStream(got.error()));
        check(pos == stream.size());
        break;
      }
      const size_t n = got.value().size();
      check(n > 0 && n <= Reader::kBufferSize && pos + n <= stream.size());
      check(std::memcmp(got.value().data(), stream.data() + pos, n) == 0);
      pos += n;
    } else {
      Result<std::string> line = co_await reader.readLine();
      const size_t feed = stream.find('\n', pos);
      const size_t expected = feed == std::string::npos ? stream.size() - pos : feed - pos + 1;
      if (!line.ok()) {
        if (isEndOfStream(line.error())) {
          check(feed == std::string::npos && expected <= kMax);
        } else {
          check(line.error().text.starts_with("line longer than"));
          check(expected > kMax);
        }
        break;
      }
      check(feed != std::string::npos && expected <= kMax);
      check(line.value() == std::string_view(stream).substr(pos, expected));
      pos += expected;
    }
    check(reader.buffered() <= Reader::kBufferSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t plan = in.ConsumeIntegral<uint64_t>();  // bit i: step i reads bulk, else a line
  std::vector<std::string> pieces;
  std::string stream;
  size_t longRuns = 0;
  while (in.remaining_bytes() > 0) {
    std::string piece;
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    // A run of one byte ending close to the bound: a megabyte costs far more than a small
    // input, so it takes two marker bytes and stays rare among random ones.
    if (kind == 255 && longRuns < kLongRuns && in.ConsumeIntegral<uint8_t>() == 255) {
      const size_t n = kMax - 16 + in.ConsumeIntegralInRange<size_t>(0, 32);
      piece.assign(n, in.ConsumeIntegral<char>());
      ++longRuns;
    } else {
      piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 700));
    }
    stream += piece;
    pieces.push_back(std::move(piece));
  }

  asio::io_context context(1);
  MemoryStream from(context, std::move(pieces));
  asio::co_spawn(context, readAll(from, stream, plan), asio::detached);
  context.run();
  return 0;
}
