#include "common/stream_copy.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/no_throw.h"
#include "support/loopback.h"

namespace {


// A byte pattern that does not repeat at any power-of-two period, so a lost, doubled or swapped
// piece shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& context) {
  tcp::acceptor acceptor = listenLoopback(context);
  tcp::socket nearEnd(context);
  nearEnd.connect(acceptor.local_endpoint());
  return {std::move(nearEnd), acceptor.accept()};
}

// One direction of a relay: the test writes into `source`, the copy reads `from` and writes
// `to`, and the test reads what arrives at `sink`.
struct Direction {
  explicit Direction(asio::io_context& context) {
    auto [a, b] = connectedPair(context);
    source = std::make_unique<tcp::socket>(std::move(a));
    from = std::make_unique<tcp::socket>(std::move(b));
    auto [c, d] = connectedPair(context);
    to = std::make_unique<tcp::socket>(std::move(c));
    sink = std::make_unique<tcp::socket>(std::move(d));
  }
  std::unique_ptr<tcp::socket> source, from, to, sink;
  uint64_t moved = 0;
  std::optional<CopyEnd> outcome;  // set when the copy has returned
};

asio::awaitable<void> copyInto(Direction& d, uint64_t limit = kNoCopyLimit) {
  CopyEnd outcome = co_await copyStream(*d.from, *d.to, d.moved, limit);
  d.outcome = std::move(outcome);
  asio::error_code ignored;
  d.to->shutdown(tcp::socket::shutdown_send, ignored);  // the sink then reads to the end
}

// Writes the bytes in pieces of `piece`, then ends the sending side unless told otherwise.
asio::awaitable<void> sendInPieces(tcp::socket& socket, std::string bytes, size_t piece,
                                   bool thenEnd = true) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, n),
                                                    kNoThrow);
    if (ec) co_return;
  }
  if (!thenEnd) co_return;
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends a connection with a reset instead of a clean close.
void reset(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

TEST(StreamCopy, PassesEveryByteInOrderAndEndsCleanlyWithTheSource) {
  struct Case {
    size_t size, piece;
  };
  const Case cases[] = {
      {1, 1},           {100, 100},        {65535, 65535},  // short reads: whole bursts
      {255, 255},       {256, 256},        {257, 257},      // around the first small read
      {65536 + 256, 65536 + 256},
      {65536, 65536},   {65537, 65537},                     // one full chunk, then more
      {3 << 20, 3 << 20}, {(5 << 20) + 7, 1000},            // bulk, at once and trickled
      {(2 << 20) + 3, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.piece);
    asio::io_context context;
    Direction d(context);
    const std::string sent = pattern(c.size);
    asio::co_spawn(context, sendInPieces(*d.source, sent, c.piece), asio::detached);
    asio::co_spawn(context, copyInto(d), asio::detached);
    const std::string got = runToCompletion(context, readToEnd(*d.sink));
    ASSERT_TRUE(d.outcome.has_value());
    EXPECT_FALSE(d.outcome->error.has_value()) << d.outcome->error->text;
    EXPECT_EQ(d.moved, c.size);
    EXPECT_EQ(got.size(), c.size);
    EXPECT_TRUE(got == sent) << "the bytes differ";
  }
}

// A message on a connection that stays open, as a request whose sender waits for its answer:
// every byte reaches the other side without the source ending or sending more, however the
// message's length falls against the copy's reads.
TEST(StreamCopy, AMessageArrivesWholeWhileItsSourceStaysOpen) {
  const size_t sizes[] = {1, 255, 256, 257, 512, 65535, 65536, 65536 + 256, 65536 + 512,
                          3 << 20};
  for (const size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    asio::io_context context;
    Direction d(context);
    const std::string sent = pattern(size);
    asio::co_spawn(context, sendInPieces(*d.source, sent, size, false), asio::detached);
    asio::co_spawn(context, copyInto(d), asio::detached);
    std::string got;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          std::vector<char> buffer(65536);
          while (got.size() < size) {
            auto [ec, n] = co_await d.sink->async_read_some(asio::buffer(buffer), kNoThrow);
            if (ec) break;
            got.append(buffer.data(), n);
          }
          asio::error_code ignored;
          d.source->close(ignored);  // the copy ends with its source
        },
        asio::detached);
    context.run_for(std::chrono::seconds(10));
    EXPECT_EQ(got.size(), size) << "the copy held back bytes that had come";
    EXPECT_TRUE(got == sent) << "the bytes differ";
  }
}

// A message whose length is known ahead: the copy takes exactly that many bytes and leaves what
// follows in the source for its next reader.
TEST(StreamCopy, ALimitedCopyStopsAtItsLimitAndReadsNothingBeyond) {
  const size_t limits[] = {0, 1, 255, 256, 257, 65536, 65537, (3 << 20) + 5};
  const std::string after = "the next message";
  for (const size_t limit : limits) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    asio::io_context context;
    Direction d(context);
    const std::string sent = pattern(limit) + after;
    asio::co_spawn(context, sendInPieces(*d.source, sent, sent.size()), asio::detached);
    asio::co_spawn(context, copyInto(d, limit), asio::detached);
    const std::string got = runToCompletion(context, readToEnd(*d.sink));
    ASSERT_TRUE(d.outcome.has_value());
    EXPECT_FALSE(d.outcome->error.has_value()) << d.outcome->error->text;
    EXPECT_EQ(d.moved, limit);
    EXPECT_TRUE(got == sent.substr(0, limit)) << "got " << got.size() << " bytes";
    EXPECT_EQ(runToCompletion(context, readToEnd(*d.from)), after);
  }
}

TEST(StreamCopy, ALimitedCopyEndsCleanlyWhenTheSourceEndsFirst) {
  asio::io_context context;
  Direction d(context);
  const std::string sent = pattern(100000);
  asio::co_spawn(context, sendInPieces(*d.source, sent, 1000), asio::detached);
  asio::co_spawn(context, copyInto(d, sent.size() + 1), asio::detached);
  const std::string got = runToCompletion(context, readToEnd(*d.sink));
  ASSERT_TRUE(d.outcome.has_value());
  EXPECT_FALSE(d.outcome->error.has_value());
  EXPECT_EQ(d.moved, sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(StreamCopy, ASlowReceiverGetsEveryByte) {
  asio::io_context context;
  Direction d(context);
  const std::string sent = pattern(16 << 20);  // far more than the socket buffers hold
  asio::co_spawn(context, sendInPieces(*d.source, sent, sent.size()), asio::detached);
  asio::co_spawn(context, copyInto(d), asio::detached);
  auto slowly = [&]() -> asio::awaitable<std::string> {
    std::string all;
    std::vector<char> buffer(4096);
    asio::steady_timer pause(context);
    for (unsigned reads = 0;; ++reads) {
      if (reads % 256 == 0) {  // now and then the receiver stops, so the copy must wait
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto [ec, n] = co_await d.sink->async_read_some(asio::buffer(buffer), kNoThrow);
      all.append(buffer.data(), n);
      if (ec) co_return all;
    }
  };
  const std::string got = runToCompletion(context, slowly(), std::chrono::seconds(60));
  ASSERT_TRUE(d.outcome.has_value());
  EXPECT_FALSE(d.outcome->error.has_value());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
}

TEST(StreamCopy, ABrokenConnectionEndsTheCopyWithAnError) {
  struct Case {
    const char* what;
    size_t before;      // bytes the receiver takes before the fault
    size_t sent;        // bytes the source sends in all
    bool sourceResets;  // else the receiver resets
    bool resetSeenElsewhere = false;  // a read of the copy's destination takes the reset first
  };
  const Case cases[] = {
      {"source resets while idle", 100, 100, true},
      {"source resets after bulk", 1 << 20, 1 << 20, true},
      {"receiver resets in the middle of bulk", 2 << 20, 24 << 20, false},
      // The copy's write then fails with a broken pipe, which must not end the process.
      {"receiver resets in the middle of bulk, read first", 2 << 20, 24 << 20, false, true},
      {"receiver resets, then small bytes arrive", 10, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context context;
    Direction d(context);
    auto script = [&]() -> asio::awaitable<void> {
      std::string bytes = pattern(c.sent);
      if (c.sourceResets) {
        co_await asio::async_write(*d.source, asio::buffer(bytes), kNoThrow);
        (void)co_await readExactly(*d.sink, c.before);
        reset(*d.source);
      } else {
        // The writer may stay blocked once the copy stops reading; closing it below ends it.
        const std::string rest = bytes.substr(c.before);
        bytes.resize(c.before);
        co_await asio::async_write(*d.source, asio::buffer(bytes), kNoThrow);
        const bool midBulk = rest.size() > (1 << 20);  // still flowing when the reset comes
        if (midBulk) asio::co_spawn(context, sendInPieces(*d.source, rest, 65536, false),
                                    asio::detached);
        (void)co_await readExactly(*d.sink, c.before);
        if (midBulk) {  // the receiver stops reading for a moment: the copy then waits to write
          asio::steady_timer pause(context, std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::use_awaitable);
        }
        // The copy's next write goes into a connection whose peer is gone: it must fail, and
        // the process must live on.
        reset(*d.sink);
        if (c.resetSeenElsewhere) {
          char byte = 0;
          asio::error_code seen;
          (void)d.to->receive(asio::buffer(&byte, 1), 0, seen);
        }
        if (!midBulk) asio::co_spawn(context, sendInPieces(*d.source, rest, 65536, false),
                                     asio::detached);
      }
      while (!d.outcome) {
        asio::steady_timer pause(context, std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      d.source->close();
    };
    asio::co_spawn(context, copyInto(d), asio::detached);
    runToCompletion(context, script());
    ASSERT_TRUE(d.outcome.has_value());
    if (c.sourceResets && !d.outcome->error && resetsCanReadAsAnEnd()) continue;  // it ended
    ASSERT_TRUE(d.outcome->error.has_value()) << "the copy ended as if cleanly";
    EXPECT_EQ(d.outcome->writeFailed, !c.sourceResets) << d.outcome->error->text;
  }
}

// Descriptors of kernel pipes that this process holds, where the system shows them.
std::optional<size_t> openPipes() {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  size_t pipes = 0;
  for (const auto& entry : fds) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind("pipe:", 0) == 0) ++pipes;
  }
  return pipes;
}

TEST(StreamCopy, StreamsThatWentIdleAfterBulkHoldNoPipes) {
  if (!openPipes()) GTEST_SKIP() << "this system does not list a process's descriptors";
  const size_t pipesBefore = *openPipes();
  asio::io_context context;
  constexpr int kStreams = 40;
  std::vector<std::unique_ptr<Direction>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<Direction>(context));
  const std::string burst = pattern(1 << 20);
  auto all = [&]() -> asio::awaitable<void> {
    for (auto& d : streams) {
      asio::co_spawn(context, copyInto(*d), asio::detached);
      co_await asio::async_write(*d->source, asio::buffer(burst), kNoThrow);
    }
    for (auto& d : streams) {
      const std::string got = co_await readExactly(*d->sink, burst.size());
      EXPECT_TRUE(got == burst);
    }
  };
  runToCompletion(context, all());
  // Every copy now waits for more bytes, holding nothing but its sockets.
  EXPECT_EQ(*openPipes(), pipesBefore);
  for (auto& d : streams) EXPECT_FALSE(d->outcome.has_value());
  for (auto& d : streams) d->source->close();
  runToCompletion(context, [&]() -> asio::awaitable<void> {
    for (auto& d : streams) (void)co_await readToEnd(*d->sink);
  }());
}

}  // namespace
