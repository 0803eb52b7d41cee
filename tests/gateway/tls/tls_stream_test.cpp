// The visitor's TLS stream against a real TLS client over real sockets: records cut and dripped
// at every byte by a relay between them, both reading APIs, a visitor that stops reading a big
// answer, the two ways a visitor ends (close_notify, bare close), and handshakes that fail.
#include "tls/tls_stream.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <thread>

#include "common/net.h"
#include "common/no_throw.h"
#include "support/loopback.h"
#include "support/test_certificates.h"
#include "tls/tls_bulk_copy.h"
#include "tls/tls_profile.h"

using namespace gateway;

namespace {

// Every byte value in turn, so that a lost, doubled or moved byte shows.
std::string patterned(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

asio::awaitable<void> pauseFor(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  (void)co_await timer.async_wait(kNoThrow);
}

// Passes the client's bytes on to the server `piece` bytes a write, each write waited for
// before the next one, and the server's bytes back as they come; ends each way as its source.
asio::awaitable<void> dripOneWay(tcp::socket& from, tcp::socket& to, size_t piece) {
  char bytes[16384];
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(bytes), kNoThrow);
    for (size_t at = 0; at < n; at += piece) {
      auto [writeError, written] = co_await asio::async_write(
          to, asio::buffer(bytes + at, std::min(piece, n - at)), kNoThrow);
      if (writeError) co_return;
    }
    if (readError) {
      asio::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

struct TlsStreamTest : testing::Test {
  asio::io_context context{1};
  tcp::acceptor server = listenLoopback(context);
  tcp::acceptor relay = listenLoopback(context);
  TestCa ca;
  asio::ssl::context serverContext{asio::ssl::context::tls_server};
  std::shared_ptr<asio::ssl::context> clientContext = clientContextTrusting(ca.certPem());

  TlsStreamTest() {
    const PemPair pair = ca.issue({"app.test"}, 0x21);
    EXPECT_FALSE(applyServerProfile(serverContext.native_handle()));
    serverContext.use_certificate_chain(asio::buffer(pair.cert));
    serverContext.use_private_key(asio::buffer(pair.key), asio::ssl::context::pem);
  }

  // The server side of the next connection, its handshake still to do.
  asio::awaitable<std::unique_ptr<TlsStream>> acceptTls() {
    std::optional<tcp::socket> socket = co_await acceptOne(server);
    EXPECT_TRUE(socket);
    co_return std::make_unique<TlsStream>(std::move(*socket), serverContext.native_handle());
  }

  // A client whose bytes reach the server through a relay that drips them `piece` at a time.
  asio::awaitable<TlsDial> dialThroughDrip(size_t piece) {
    auto self = this;
    asio::co_spawn(
        context,
        [self, piece]() -> asio::awaitable<void> {
          std::optional<tcp::socket> near = co_await acceptOne(self->relay);
          tcp::socket far(self->context);
          co_await far.async_connect(self->server.local_endpoint(), asio::use_awaitable);
          far.set_option(tcp::no_delay(true));
          auto farSide = std::make_shared<tcp::socket>(std::move(far));
          auto nearSide = std::make_shared<tcp::socket>(std::move(*near));
          asio::co_spawn(
              self->context,
              [farSide, nearSide]() -> asio::awaitable<void> {
                co_await dripOneWay(*farSide, *nearSide, 1 << 20);
              },
              asio::detached);
          co_await dripOneWay(*nearSide, *farSide, piece);
        },
        asio::detached);
    co_return co_await dialTls(addressOf(relay), clientContext, "app.test");
  }
};

// Both directions through the relay, for several drip sizes: the handshake finishes, a request
// of many records of every size arrives whole and in order through either reading API, and a
// 1 MiB answer comes back whole.
TEST_F(TlsStreamTest, RecordsDrippedAtEveryByteArriveWholeAndInOrder) {
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{1500}}) {
    for (const bool asioRead : {false, true}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + (asioRead ? ", async_read" : ", readSome"));
      const std::string request = patterned(piece == 1 ? 20000 : 70000, static_cast<int>(piece));
      const std::string answer = patterned(1 << 20, 3);
      runToCompletion(context, [&]() -> asio::awaitable<void> {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
              std::unique_ptr<TlsStream> tls = co_await acceptTls();
              const asio::error_code handshake = co_await tls->handshake();
              EXPECT_FALSE(handshake) << handshake.message();
              std::string got(request.size(), '\0');
              if (asioRead) {
                auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(got), kNoThrow);
                EXPECT_FALSE(ec) << ec.message();
                got.resize(n);
              } else {
                size_t filled = 0;
                while (filled < got.size()) {
                  auto [ec, n] = co_await tls->readSome(
                      asio::buffer(got.data() + filled, got.size() - filled));
                  filled += n;
                  if (ec) break;
                }
                got.resize(filled);
              }
              EXPECT_TRUE(got == request) << got.size() << " bytes of " << request.size();
              auto [ec, n] = co_await tls->writeAll(asio::buffer(answer));
              EXPECT_FALSE(ec) << ec.message();
              EXPECT_EQ(n, answer.size());
              (void)co_await tls->sendCloseNotify();
              tls->socket().close();
            },
            asio::detached);
        TlsDial client = co_await dialThroughDrip(piece);
        EXPECT_TRUE(client.stream) << client.error;
        if (!client.stream) co_return;
        // Records of every size from one byte up, and full ones.
        for (size_t at = 0, size = 1; at < request.size(); at += size, size = size * 3 + 1) {
          const size_t n = std::min(size, request.size() - at);
          auto [ec, written] = co_await asio::async_write(
              *client.stream, asio::buffer(request.data() + at, n), kNoThrow);
          EXPECT_FALSE(ec) << ec.message();
        }
        std::string got(answer.size() + 1, '\0');
        auto [ec, n] = co_await asio::async_read(*client.stream, asio::buffer(got), kNoThrow);
        EXPECT_EQ(ec, asio::error::eof) << ec.message();  // the answer, then a close_notify
        got.resize(n);
        EXPECT_TRUE(got == answer) << n << " bytes of " << answer.size();
      }());
    }
  }
}

// A visitor that reads nothing of a big answer holds the writer back: what the writer could
// hand over stays within the system's socket buffers and one outgoing buffer; once the visitor
// reads, all of it comes, in order.
TEST_F(TlsStreamTest, AVisitorThatStopsReadingHoldsTheWriterBack) {
  constexpr size_t kAnswer = 48u << 20;
  runToCompletion(context, [&]() -> asio::awaitable<void> {
    size_t handedOver = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          std::unique_ptr<TlsStream> tls = co_await acceptTls();
          EXPECT_FALSE(co_await tls->handshake());
          const std::string chunk = patterned(64 * 1024, 5);
          while (handedOver < kAnswer) {
            auto [ec, n] = co_await tls->writeAll(asio::buffer(chunk));
            handedOver += n;
            if (ec) break;
          }
          (void)co_await tls->sendCloseNotify();
          tls->socket().close();
        },
        asio::detached);
    TlsDial client = co_await dialTls(addressOf(server), clientContext, "app.test");
    EXPECT_TRUE(client.stream) << client.error;
    if (!client.stream) co_return;
    asio::steady_timer stall(context, std::chrono::milliseconds(300));
    co_await stall.async_wait(asio::use_awaitable);
    EXPECT_GT(handedOver, 0u);
    EXPECT_LT(handedOver, 24u << 20) << "written while the visitor read nothing";
    const std::string expected = patterned(64 * 1024, 5);
    std::string got(expected.size(), '\0');
    size_t total = 0;
    bool inOrder = true;
    for (;;) {
      auto [ec, n] = co_await asio::async_read(*client.stream, asio::buffer(got), kNoThrow);
      total += n;
      if (n == got.size() && got != expected) inOrder = false;
      if (ec) break;
    }
    EXPECT_EQ(total, kAnswer);
    EXPECT_TRUE(inOrder);
  }());
}

// A bulk copy to a visitor that reads nothing, its receive buffer small: the records queued for
// it never exceed one chunk's (256 KiB, with a header and a tag per 16 KiB record), looked at on
// every turn of the relay thread, however much the data side has to give; and once the visitor
// reads, every byte comes in its place.
TEST_F(TlsStreamTest, ABulkCopyToAVisitorThatReadsNothingQueuesOneChunksRecordsAtMost) {
  constexpr size_t kBody = 8u << 20;
  constexpr size_t kOneChunksRecords = (256u << 10) + 16 * 64;
  const std::string body = patterned(kBody, 9);
  auto threads = std::make_shared<TlsThreads>(1);
  tcp::acceptor dataSide = listenLoopback(context);
  runToCompletion(context, [&]() -> asio::awaitable<void> {
    std::unique_ptr<TlsStream> tls;
    std::optional<tcp::socket> from;
    uint64_t moved = 0;
    bool copyEnded = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          std::unique_ptr<TlsStream> accepted = co_await acceptTls();
          const asio::error_code handshake = co_await accepted->handshake();
          EXPECT_FALSE(handshake) << handshake.message();
          accepted->setCipherThreads(threads);
          from = co_await acceptOne(dataSide);
          tls = std::move(accepted);
          (void)co_await copyToTls(*from, *tls, moved);  // until its sockets close
          copyEnded = true;
        },
        asio::detached);
    tcp::socket raw(context);
    raw.open(tcp::v4());
    raw.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await raw.async_connect(server.local_endpoint(), asio::use_awaitable);
    TlsClient visitor(std::move(raw), *clientContext);
    SSL_set_tlsext_host_name(visitor.native_handle(), "app.test");
    auto [handshake] = co_await visitor.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    EXPECT_FALSE(handshake) << handshake.message();
    Result<tcp::socket> feed = co_await connectTcp(addressOf(dataSide));
    if (!feed.ok()) ADD_FAILURE() << feed.error().text;
    if (!feed.ok()) co_return;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          (void)co_await asio::async_write(feed.value(), asio::buffer(body), kNoThrow);
        },
        asio::detached);
    // The copy runs into the visitor's shut window and stays there; every turn looks.
    size_t mostQueued = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      if (tls) mostQueued = std::max(mostQueued, tls->queuedBytes());
      co_await asio::post(context, asio::use_awaitable);
    }
    EXPECT_GT(mostQueued, 0u);
    EXPECT_LE(mostQueued, kOneChunksRecords) << "records queued while the socket took none";
    EXPECT_LT(moved, kBody);
    std::string got(kBody, '\0');
    auto [ec, n] = co_await asio::async_read(visitor, asio::buffer(got), kNoThrow);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == body) << "a byte out of place, or short: " << n << " of " << kBody;
    from->close();
    tls->socket().close();
    for (int i = 0; i < 200 && !copyEnded; ++i) co_await pauseFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(copyEnded);
  }());
}

// The owner of a bulk copy to a visitor that reads nothing ends it as the public side does:
// the data side closed, the visitor's waits cancelled. A chunk that was out there for
// encryption meanwhile comes back after the cancel, too big for the socket's buffer, and the
// copy still ends, without waiting for the visitor again.
TEST_F(TlsStreamTest, ABulkCopyEndsWhenItsDataSideClosesWhileAChunkIsOutThere) {
  const std::string first = patterned(40 * 1024, 11), second = patterned(1 << 20, 12);
  auto threads = std::make_shared<TlsThreads>(1);
  tcp::acceptor dataSide = listenLoopback(context);
  runToCompletion(context, [&]() -> asio::awaitable<void> {
    std::unique_ptr<TlsStream> tls;
    std::optional<tcp::socket> from;
    uint64_t moved = 0;
    std::optional<CopyEnd> end;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          std::unique_ptr<TlsStream> accepted = co_await acceptTls();
          const asio::error_code handshake = co_await accepted->handshake();
          EXPECT_FALSE(handshake) << handshake.message();
          accepted->setCipherThreads(threads);
          // A fixed send buffer (the system doubles it): room for the first chunk's records,
          // not for the second's.
          accepted->socket().set_option(asio::socket_base::send_buffer_size(64 * 1024));
          from = co_await acceptOne(dataSide);
          tls = std::move(accepted);
          end = co_await copyToTls(*from, *tls, moved);
        },
        asio::detached);
    tcp::socket raw(context);
    raw.open(tcp::v4());
    raw.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await raw.async_connect(server.local_endpoint(), asio::use_awaitable);
    TlsClient visitor(std::move(raw), *clientContext);
    SSL_set_tlsext_host_name(visitor.native_handle(), "app.test");
    auto [handshake] = co_await visitor.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    EXPECT_FALSE(handshake) << handshake.message();
    Result<tcp::socket> feed = co_await connectTcp(addressOf(dataSide));
    if (!feed.ok()) ADD_FAILURE() << feed.error().text;
    if (!feed.ok()) co_return;
    // A first chunk, big enough for the TLS thread, whose records the socket takes whole.
    EXPECT_TRUE(co_await writeText(feed.value(), first));
    for (int i = 0; i < 400 && moved < first.size(); ++i)
      co_await pauseFor(std::chrono::milliseconds(5));
    EXPECT_EQ(moved, first.size());
    // The TLS thread is held, so that the copy's next chunk waits there.
    std::atomic<bool> held{true};
    asio::post(*threads->executorOf(0), [&held] {
      while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          (void)co_await asio::async_write(feed.value(), asio::buffer(second), kNoThrow);
        },
        asio::detached);
    co_await pauseFor(std::chrono::milliseconds(100));  // the copy takes the next chunk
    from->close();
    asio::error_code ignored;
    tls->socket().cancel(ignored);
    held = false;
    for (int i = 0; i < 400 && !end; ++i) co_await pauseFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(end) << "the copy went on waiting for the visitor";
    if (end) {
      EXPECT_TRUE(end->error);
    }
    visitor.next_layer().close();  // which ends a copy that waits for it
    feed.value().close();
    for (int i = 0; i < 400 && !end; ++i) co_await pauseFor(std::chrono::milliseconds(5));
  }());
  threads->stop();
}

// A close_notify reads as the end; a bare close after the last byte as a truncated stream,
// which the public side takes as a clean end. Either way every byte before it is read.
TEST_F(TlsStreamTest, TheVisitorsEndReadsAsCloseNotifyOrTruncation) {
  struct Case {
    bool closeNotify;
    asio::error_code end;
  };
  const Case cases[] = {{true, asio::error::eof}, {false, asio::ssl::error::stream_truncated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closeNotify ? "close_notify" : "bare close");
    runToCompletion(context, [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          context,
          [&]() -> asio::awaitable<void> {
            TlsDial client = co_await dialTls(addressOf(server), clientContext, "app.test");
            EXPECT_TRUE(client.stream) << client.error;
            if (!client.stream) co_return;
            (void)co_await asio::async_write(*client.stream, asio::buffer("last words", 10),
                                             kNoThrow);
            if (c.closeNotify) {  // sent without waiting for the server's
              SSL_set_shutdown(client.stream->native_handle(), SSL_RECEIVED_SHUTDOWN);
              (void)co_await client.stream->async_shutdown(kNoThrow);
            }
            // A half close, so that the tickets the server sent, still unread, cause no reset.
            client.stream->next_layer().shutdown(tcp::socket::shutdown_send);
            (void)co_await readToEnd(client.stream->next_layer());
          },
          asio::detached);
      std::unique_ptr<TlsStream> tls = co_await acceptTls();
      EXPECT_FALSE(co_await tls->handshake());
      std::string got;
      asio::error_code end;
      while (!end) {
        char bytes[64];
        auto [ec, n] = co_await tls->readSome(asio::buffer(bytes));
        got.append(bytes, n);
        end = ec;
      }
      EXPECT_EQ(got, "last words");
      EXPECT_EQ(end, c.end) << end.message();
      char more[8];
      auto [again, n] = co_await tls->readSome(asio::buffer(more));  // and it stays ended
      EXPECT_EQ(again, c.end) << again.message();
      EXPECT_EQ(n, 0u);
      tls->socket().close();
    }());
  }
}

// Garbage in place of a ClientHello fails the handshake, with an alert that reaches the sender
// where the garbage looks like TLS; a ClientHello cut off by the end fails it too; none of them
// waits for more.
TEST_F(TlsStreamTest, AHandshakeThatCannotGoOnFailsAtOnce) {
  struct Case {
    std::string sent;
    bool alertExpected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.test\r\n\r\n", false},
      {std::string("\x16\x03\x01\x00\x06\x01\x00\x00\x02\x03\x03", 11), true},  // a 2-byte hello
      {std::string("\x16\x03\x01\x02\x00\x01\x00", 7), false},  // then the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 5));
    runToCompletion(context, [&]() -> asio::awaitable<void> {
      tcp::socket visitor(context);
      co_await visitor.async_connect(server.local_endpoint(), asio::use_awaitable);
      std::unique_ptr<TlsStream> tls = co_await acceptTls();
      EXPECT_TRUE(co_await writeText(visitor, c.sent));
      visitor.shutdown(tcp::socket::shutdown_send);
      const asio::error_code failed = co_await tls->handshake();
      EXPECT_TRUE(failed);
      tls->socket().close();
      const std::string back = co_await readToEnd(visitor);
      if (c.alertExpected) {
        EXPECT_GE(back.size(), 7u);
        if (back.size() < 7) co_return;
        EXPECT_EQ(back[0], '\x15');  // an alert record
        EXPECT_EQ(back[5], '\x02');  // fatal
      }
    }());
  }
}

// A bulk copy whose chunks wait on the TLS thread behind other work when the threads stop: they
// are dropped there unrun, come back, and are encrypted on the relay thread in their turn, as is
// the rest; the visitor gets every byte in its place.
TEST_F(TlsStreamTest, ABulkCopyGoesOnWholeWhenItsThreadsStopWithChunksQueuedThere) {
  constexpr size_t kBody = 8u << 20;
  const std::string body = patterned(kBody, 5);
  auto threads = std::make_shared<TlsThreads>(1);
  tcp::acceptor dataSide = listenLoopback(context);
  runToCompletion(context, [&]() -> asio::awaitable<void> {
    std::optional<CopyEnd> end;
    uint64_t moved = 0;
    bool visitorDone = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          std::unique_ptr<TlsStream> tls = co_await acceptTls();
          const asio::error_code handshake = co_await tls->handshake();
          EXPECT_FALSE(handshake) << handshake.message();
          tls->setCipherThreads(threads);
          std::optional<tcp::socket> from = co_await acceptOne(dataSide);
          end = co_await copyToTls(*from, *tls, moved);
          while (!visitorDone) co_await pauseFor(std::chrono::milliseconds(5));
        },
        asio::detached);
    TlsDial visitor = co_await dialTls(addressOf(server), clientContext, "app.test");
    if (!visitor.stream) ADD_FAILURE() << visitor.error;
    if (!visitor.stream) co_return;
    // The thread is busy for a while: the copy's first chunks queue behind this.
    asio::post(*threads->executorOf(0),
               [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    Result<tcp::socket> feed = co_await connectTcp(addressOf(dataSide));
    if (!feed.ok()) ADD_FAILURE() << feed.error().text;
    if (!feed.ok()) co_return;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          (void)co_await asio::async_write(feed.value(), asio::buffer(body), kNoThrow);
          feed.value().shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    co_await pauseFor(std::chrono::milliseconds(100));
    threads->stop();  // waits for the busy thread, then drops what waits there
    std::string got(kBody, '\0');
    auto [ec, n] = co_await asio::async_read(*visitor.stream, asio::buffer(got), kNoThrow);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == body) << "a byte out of place, or short: " << n << " of " << kBody;
    visitorDone = true;
    for (int i = 0; i < 200 && !end; ++i) co_await pauseFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(end) << "the copy did not end with its source";
    if (end) {
      EXPECT_FALSE(end->error) << end->error->text;
    }
    EXPECT_EQ(moved, kBody);
  }());
}

}  // namespace
