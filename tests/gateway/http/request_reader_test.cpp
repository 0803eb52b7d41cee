// The one reader of request heads, fed as a network feeds it: a head in pieces of any size, each
// its own read, gets the verdict and the boundaries it gets when it arrives whole.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/net.h"
#include "common/no_throw.h"
#include "support/loopback.h"

using namespace gateway;

namespace {

// Where `size` bytes are cut into pieces of `step`.
std::vector<size_t> cutsEvery(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

// Writes `bytes` cut at `cuts`, each piece after a pause, so that each arrives as a read of its
// own; the connection stays open until the reader is done.
asio::awaitable<void> drip(tcp::socket& socket, std::string bytes, std::vector<size_t> cuts) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  cuts.push_back(bytes.size());
  for (size_t at = 0, i = 0; at < bytes.size(); at = cuts[i++]) {
    pause.expires_after(std::chrono::milliseconds(1));
    (void)co_await pause.async_wait(kNoThrow);
    EXPECT_TRUE(co_await writeText(socket, bytes.substr(at, cuts[i] - at)));
  }
}

struct Read {
  HeadOutcome outcome;
  std::string bytes, unread;
  size_t headSize = 0;
};

Read readInPieces(const std::string& input, std::vector<size_t> cuts) {
  asio::io_context context{1};
  tcp::acceptor listener = listenLoopback(context);
  return runToCompletion<Read>(context, [&]() -> asio::awaitable<Read> {
    Result<tcp::socket> writer = co_await connectTcp(addressOf(listener));
    std::optional<tcp::socket> reader = co_await acceptOne(listener);
    EXPECT_TRUE(writer.ok() && reader);
    asio::co_spawn(context, drip(writer.value(), input, cuts), asio::detached);
    std::string unread;
    VisitorStream stream(std::move(*reader));
    RequestStart start = co_await readRequestStart(stream, unread, std::chrono::seconds(10));
    // What the reader left behind, plus what it did not wait for, arrives later.
    const size_t taken = start.bytes.size() + unread.size();
    if (taken < input.size() && start.outcome == HeadOutcome::kComplete)
      unread += co_await readExactly(stream.socket(), input.size() - taken);
    co_return Read{start.outcome, start.bytes, unread, start.headSize};
  }());
}

TEST(RequestReader, AHeadInPiecesIsReadAsItIsWhole) {
  const std::string cookie = "Cookie: c=" + std::string(20000, 'x') + "\r\n";
  struct Case {
    std::string input;
    std::string head;  // the head, and with it what the parser took beyond it
    std::vector<size_t> steps;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.localhost\r\n\r\n", {1, 2, 3, 17, 1400}},
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\n" + cookie + "\r\n",
       "GET / HTTP/1.1\r\nHost: a.localhost\r\n" + cookie + "\r\n", {1400, 4096}},
      // the body that came with the head is taken with it, the next request is not
      {"POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n",
       "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", {1, 5, 1400}},
  };
  for (const Case& c : cases) {
    for (const size_t step : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << step << ": " << c.input.substr(0, 40));
      const Read read = readInPieces(c.input, cutsEvery(step, c.input.size()));
      ASSERT_EQ(read.outcome, HeadOutcome::kComplete);
      const size_t headSize = c.input.find("\r\n\r\n") + 4;
      EXPECT_EQ(read.headSize, headSize);
      // Of a dripped body, the parser takes what had come when the head was whole.
      EXPECT_EQ(read.bytes.substr(0, headSize), c.head.substr(0, headSize));
      EXPECT_EQ(read.bytes + read.unread, c.input);
      EXPECT_LE(read.bytes.size(), c.head.size());
    }
  }
}

TEST(RequestReader, AHeadCutOnceAnywhereIsReadAsItIsWhole) {
  const std::string head = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
  const std::string input = head + "okGET / HTTP/1.1\r\n\r\n";
  for (size_t cut = 1; cut < head.size() + 2; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    const Read read = readInPieces(input, {cut});
    ASSERT_EQ(read.outcome, HeadOutcome::kComplete);
    EXPECT_EQ(read.headSize, head.size());
    EXPECT_EQ(read.bytes.substr(0, head.size()), head);
    EXPECT_EQ(read.bytes + read.unread, input);
  }
}

TEST(RequestReader, RefusalsDoNotDependOnHowTheHeadArrives) {
  struct Case {
    std::string input;
    HeadOutcome outcome;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n folded\r\n\r\n", HeadOutcome::kRefused},
      {"GET / HTTP/1.1\r\nHost: a\rX: 1\r\n\r\n", HeadOutcome::kRefused},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadOutcome::kRefused},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", HeadOutcome::kTooLarge},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{1}, size_t{9}, size_t{1400}, c.input.size()}) {
      if (step < 1400 && c.input.size() > 1000) continue;  // a drip that long proves nothing more
      SCOPED_TRACE(testing::Message() << "step " << step << ": " << c.input.substr(0, 40));
      EXPECT_EQ(readInPieces(c.input, cutsEvery(step, c.input.size())).outcome, c.outcome);
    }
  }
}

}  // namespace
