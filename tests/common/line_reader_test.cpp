/*
 * Drives LineReader over loopback connections to show how it cuts a byte stream into lines and
 * what becomes of the bytes after them. readLine() returns a line with its line feed, anything
 * received beyond it stays buffered, and readSome() hands that out before it turns to the socket
 * again. Calls within a test therefore build on each other, each starting from what the last one
 * left. Long or paced writes run as coroutines on the same context as the read.
 */
#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <asio/write.hpp>

#include "support/loopback.h"

namespace {

// Two ends of one loopback connection: the test writes to `peer`, the reader reads `socket`.
struct LineReaderTest : testing::Test {
  // The context comes first because both sockets are built on it, and the socket comes before the
  // reader that refers to it.
  asio::io_context context;
  tcp::socket socket{context}, peer{context};
  LineReader reader{socket};

  // One thread can open both ends, because the system completes the connection in the listener's
  // queue and connect() returns before accept() is called.
  void SetUp() override {
    tcp::acceptor acceptor = listenLoopback(context);
    socket.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
  }
  // This write blocks while the context isn't running, so it suits only short texts that fit into
  // the socket buffers.
  void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }
  Result<std::string> readLine() { return runToCompletion(context, reader.readLine()); }
  std::string readSome() {
    Result<asio::const_buffer> bytes = runToCompletion(context, reader.readSome());
    // A failure is returned as text in angle brackets, so a test can expect "<EOF>" in the same
    // way as data.
    if (!bytes.ok()) return "<" + bytes.error().text + ">";
    return std::string(static_cast<const char*>(bytes.value().data()), bytes.value().size());
  }
};

TEST_F(LineReaderTest, GathersALineAcrossSeveralSends) {
  // The writer makes progress only while readLine() below runs the context. The pauses let the
  // parts arrive separately, and the last cut falls between "\r" and "\n", so a carriage return
  // alone must not end the line.
  asio::co_spawn(
      context,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer pause(context);
        for (std::string_view part : {"SUCC", "ESS a", "bc\r", "\n"}) {
          co_await writeText(peer, std::string(part));
          pause.expires_after(std::chrono::milliseconds(20));
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  Result<std::string> line = readLine();
  ASSERT_TRUE(line.ok()) << line.error().text;
  EXPECT_EQ(line.value(), "SUCCESS abc\r\n");
}

TEST_F(LineReaderTest, KeepsBytesAfterALineForTheNextReadsAndTheCopy) {
  send("SUCCESS abc\nOPEN s1\nbody bytes");
  EXPECT_EQ(readLine().value(), "SUCCESS abc\n");
  EXPECT_EQ(readLine().value(), "OPEN s1\n");
  // The ten bytes of "body bytes" arrived along with the two lines and are still unread.
  EXPECT_EQ(reader.buffered(), 10u);
  EXPECT_EQ(readSome(), "body bytes");
  send("more");
  EXPECT_EQ(readSome(), "more");
  peer.close();
  EXPECT_EQ(readSome(), "<EOF>");
}

TEST_F(LineReaderTest, ReleasingTheBufferNeverDropsBufferedBytes) {
  send("OPEN s1\nbody");
  EXPECT_EQ(readLine().value(), "OPEN s1\n");
  reader.releaseBuffer();  // "body" is still buffered: kept
  EXPECT_EQ(reader.buffered(), 4u);
  EXPECT_EQ(readSome(), "body");
  reader.releaseBuffer();  // drained: freed, and the next read allocates it again
  send("OPEN s2\nmore");
  EXPECT_EQ(readLine().value(), "OPEN s2\n");
  EXPECT_EQ(readSome(), "more");
}

TEST_F(LineReaderTest, ALineCutOffByTheEndOfTheStreamIsAFailure) {
  send("SUCCESS abc");
  peer.close();
  // The eleven bytes received before the close are not returned as a line; the caller gets only
  // the error.
  Result<std::string> line = readLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().text, "EOF");
}

TEST_F(LineReaderTest, ALineLongerThanTheBoundIsAFailure) {
  // More than a mebibyte may not fit into the socket buffers, so a blocking write could wait
  // forever with nobody reading.
  asio::co_spawn(context, writeText(peer, std::string(LineReader::kMaxLineLength + 1, 'x')),
                 asio::detached);
  Result<std::string> line = readLine();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().text, "line longer than 1048576 bytes");
}

TEST_F(LineReaderTest, ALineJustWithinTheBoundIsReturnedWhole) {
  // With the line feed this makes exactly kMaxLineLength bytes, the longest line accepted.
  std::string longLine(LineReader::kMaxLineLength - 1, 'y');
  longLine += '\n';
  asio::co_spawn(context, writeText(peer, longLine), asio::detached);
  Result<std::string> line = readLine();
  ASSERT_TRUE(line.ok()) << line.error().text;
  EXPECT_EQ(line.value(), longLine);
}

// A reader given a bound of its own, as a server's first line takes: the bound counts the line
// feed, and the failure says which of the two it was.
TEST_F(LineReaderTest, AReaderWithABoundOfItsOwnTellsATooLongLineFromAnEnd) {
  struct Case {
    std::string sent;
    bool ends;  // the peer closes after it
    bool ok;
    bool tooLong;
  };
  const Case cases[] = {
      {std::string(99, 'a') + "\n", false, true, false},   // 100 bytes, feed included
      {std::string(100, 'a') + "\n", false, false, true},  // 101
      {std::string(250, 'a'), false, false, true},          // no feed within the bound
      {std::string(40, 'a'), true, false, false},           // ended first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    // Each case gets its own context, so a writer still unfinished when the reader gives up can't
    // run into the next case.
    asio::io_context ctx;
    tcp::acceptor acceptor = listenLoopback(ctx);
    tcp::socket reading(ctx), writing(ctx);
    reading.connect(acceptor.local_endpoint());
    writing = acceptor.accept();
    LineReader bounded(reading, 100, false);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      // Pieces of seven bytes make the bound fall inside a piece: 100 bytes go out as fourteen
      // pieces of 7 and one of 2.
      for (size_t at = 0; at < c.sent.size(); at += 7)  // dripped across the reader's refills
        co_await writeText(writing, c.sent.substr(at, 7));
      if (c.ends) writing.close();
    }, asio::detached);
    Result<std::string> line = runToCompletion(ctx, bounded.readLine());
    EXPECT_EQ(line.ok(), c.ok);
    if (line.ok()) {
      EXPECT_EQ(line.value(), c.sent);
    }
    // The row that ends after 40 bytes fails as well, but with this flag false, which is how a
    // caller tells the two failures apart.
    EXPECT_EQ(bounded.lineTooLong(), c.tooLong);
  }
}

}  // namespace
