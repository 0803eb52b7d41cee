// The line reader over a stream in memory, fed a fuzzed byte stream in fuzzed pieces while a
// fuzzed plan mixes line reads and bulk reads: every byte comes out once, in order, as lines
// (each ending at its first line feed, none over the bound) or bulk pieces; a line over the
// bound is refused instead of kept; the end of the stream is reported only after the last byte.
// The bound is a smaller one than the program's, so that lines over it are cheap and frequent;
// the program's reader reads the same streams as well.
#include <fuzzer/FuzzedDataProvider.h>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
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

// The stream as a socket would deliver it when its writer paused at each cut: one read returns
// bytes of one piece at most. Each read completes on a later turn of the context, as a
// socket's does. The stream and its cuts belong to the caller.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  MemoryStream(asio::io_context& context, const std::string& stream,
               const std::vector<size_t>& cuts)
      : executor_(context.get_executor()), stream_(stream), cuts_(cuts) {}

  executor_type get_executor() { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          asio::error_code ec;
          size_t n = 0;
          while (cut_ < cuts_.size() && cuts_[cut_] <= offset_) ++cut_;
          if (offset_ == stream_.size()) {
            ec = asio::error::eof;
          } else {
            const size_t pieceEnd = cut_ < cuts_.size() ? cuts_[cut_] : stream_.size();
            n = asio::buffer_copy(into, asio::buffer(stream_.data() + offset_, pieceEnd - offset_));
            offset_ += n;
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  const std::string& stream_;
  const std::vector<size_t>& cuts_;  // where each piece ends, ascending
  size_t cut_ = 0, offset_ = 0;
};

// The bound that the long runs test: a few buffers long, so that a line reaches it across
// refills and it falls inside one of them. The program's own bound, a megabyte, costs each line
// that reaches it some 14 ms of copying under the sanitizers, and the fuzzer learns the marker of
// a long run at once: at that cost it ran a few hundred inputs a second.
using Reader = BasicLineReader<MemoryStream>;
constexpr size_t kFuzzedMax = 3 * Reader::kBufferSize + 1000;
constexpr size_t kLongRuns = 3;  // at most per input, so that one input stays fast

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the stream through a reader whose lines are at most `kMax` bytes (the program's own
// bound when it is Reader::kMaxLineLength).
asio::awaitable<void> readAll(MemoryStream& from, const std::string& stream, uint64_t plan,
                              size_t kMax, bool& finished) {
  Reader reader(from, kMax, false);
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
          check(line.error().text.starts_with("line longer than") && reader.lineTooLong());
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
  finished = true;
}

void runReader(asio::io_context& context, const std::string& stream,
               const std::vector<size_t>& cuts, uint64_t plan, size_t maxLine) {
  MemoryStream from(context, stream, cuts);
  bool finished = false;
  asio::co_spawn(context, readAll(from, stream, plan, maxLine, finished),
                 [](std::exception_ptr e) {
                   if (e) std::abort();  // nothing in the reader throws
                 });
  context.restart();
  context.run();
  check(finished);  // a read whose completion was lost would leave the reader waiting
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept from one input to the next: each run leaves it without work, and a fresh one costs
  // more than reading a short stream.
  static asio::io_context context(1);
  std::string stream;
  std::vector<size_t> cuts;  // where each piece of the stream ends

  FuzzedDataProvider in(data, size);
  const uint64_t plan = in.ConsumeIntegral<uint64_t>();  // bit i: step i reads bulk, else a line
  size_t longRuns = 0;
  while (in.remaining_bytes() > 0) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    // A run of one byte ending close to the bound, past the longest an input can carry; it
    // takes two marker bytes, so that it stays rare among random ones.
    if (kind == 255 && longRuns < kLongRuns && in.ConsumeIntegral<uint8_t>() == 255) {
      const size_t n = kFuzzedMax - 16 + in.ConsumeIntegralInRange<size_t>(0, 32);
      stream.append(n, in.ConsumeIntegral<char>());
      ++longRuns;
    } else {
      stream += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 700));
    }
    cuts.push_back(stream.size());
  }

  runReader(context, stream, cuts, plan, kFuzzedMax);
  runReader(context, stream, cuts, plan, Reader::kMaxLineLength);
  return 0;
}
