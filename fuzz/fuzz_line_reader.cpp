// The LineReader over a real socket, fed a fuzzed byte stream in fuzzed writes while a fuzzed
// plan mixes line reads and bulk reads: every byte comes out once, in order, as lines (each
// ending at its first line feed, none over the bound) or bulk pieces; a line over the bound
// is refused instead of kept; the end of the stream is reported only after the last byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/line_reader.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMax = LineReader::kMaxLineLength;
constexpr size_t kLongRuns = 1;  // at most per input, so that one input stays fast

void check(bool condition) {
  if (!condition) std::abort();
}

struct Write {
  std::string bytes;
  unsigned pauses;  // turns given to the reader before the next write
};

asio::awaitable<void> writeAll(tcp::socket& to, const std::vector<Write>& writes) {
  for (const Write& w : writes) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(w.bytes), kNoThrow);
    if (ec) co_return;  // the reader stopped early
    for (unsigned i = 0; i < w.pauses; ++i) co_await asio::post(to.get_executor(), asio::use_awaitable);
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> readAll(tcp::socket& from, const std::string& stream, uint64_t plan) {
  LineReader reader(from);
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
      check(n > 0 && n <= LineReader::kBufferSize && pos + n <= stream.size());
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
    check(reader.buffered() <= LineReader::kBufferSize);
  }
  asio::error_code ignored;
  from.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t plan = in.ConsumeIntegral<uint64_t>();  // bit i: step i reads bulk, else a line
  std::vector<Write> writes;
  std::string stream;
  size_t longRuns = 0;
  while (in.remaining_bytes() > 0) {
    Write w;
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind >= 254 && longRuns < kLongRuns) {  // a run of one byte ending close to the bound
      const size_t n = kMax - 16 + in.ConsumeIntegralInRange<size_t>(0, 32);
      w.bytes.assign(n, in.ConsumeIntegral<char>());
      ++longRuns;
    } else {
      w.bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 700));
    }
    w.pauses = kind % 4;
    stream += w.bytes;
    writes.push_back(std::move(w));
  }

  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  asio::io_context context(1);
  tcp::socket readSide(context), writeSide(context);
  readSide.assign(tcp::v4(), fds[0]);
  writeSide.assign(tcp::v4(), fds[1]);
  asio::co_spawn(context, writeAll(writeSide, writes), asio::detached);
  asio::co_spawn(context, readAll(readSide, stream, plan), asio::detached);
  context.run();
  return 0;
}
