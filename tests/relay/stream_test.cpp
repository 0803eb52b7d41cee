/*
 * Runs the stream relay between a fake gateway and a fake local server on loopback and compares
 * what each end received and what was printed. A test scripts the two peers as coroutines, and the
 * fixture runs them beside the relay until all have finished or the time limit passes. Everything
 * shares one io_context and one thread, so the peers write to the test's local variables without
 * locks. The last test leaves the fixture aside and runs many streams at once.
 */
#include "relay/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>
#include <functional>
#include <map>
#include <random>

#include "support/loopback.h"

namespace {

// A fake peer's script; co_spawn keeps the callable alive while its coroutine runs.
using Fake = std::function<asio::awaitable<void>()>;

// Both acceptors listen from construction on, so the relay can connect before a fake has begun to
// accept. The addresses are taken at the same time, which lets a test close an acceptor and still
// point the relay at its port.
struct StreamTest : testing::Test {
  asio::io_context context;
  tcp::acceptor gateway = listenLoopback(context);
  tcp::acceptor local = listenLoopback(context);
  const std::string gatewayAddress = addressOf(gateway), localAddress = addressOf(local);

  // Runs one stream with id "s1"; `fakes` are started beside it and awaited too.
  void runStream(std::vector<Fake> fakes, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto all = [this](std::vector<Fake> peers) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto pending = std::make_shared<int>(static_cast<int>(peers.size()));
      // Used as an event that only cancel() completes.
      asio::steady_timer allDone(executor, asio::steady_timer::time_point::max());
      for (auto& peer : peers) {
        // An exception in a fake is dropped here but still counts as finished, so a failed script
        // shows up as a missing result in the test rather than as a hang.
        asio::co_spawn(executor, std::move(peer), [pending, &allDone](std::exception_ptr) {
          if (--*pending == 0) allDone.cancel();
        });
      }
      co_await handleProxyRequest(gatewayAddress, localAddress, "s1");
      // Cancelling affects only a wait already in place. If the fakes finished before the relay,
      // waiting now would never end.
      if (*pending > 0) {
        // The cancel arrives as an error code; as_tuple returns it instead of throwing.
        auto [ec] = co_await allDone.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    };
    runToCompletion(context, all(std::move(fakes)), limit);
  }
};

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST_F(StreamTest, RelaysBothWaysExactlyAndPrintsTheRow) {
  const std::string request =
      "POST /submit HTTP/1.1\r\nHost: a.localhost\r\nContent-Length: 5\r\n\r\nhello";
  const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  std::string dataLine, atLocal, atGateway;
  std::vector<Fake> fakes;
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> data = co_await acceptOne(gateway);
    dataLine = co_await readLineRaw(*data);
    // The relay has to read the first line for its row, and the bytes that came in behind that
    // line must still reach the local server.
    co_await writeText(*data, request);  // line and body in one packet
    atGateway = co_await readToEnd(*data);
  });
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> peer = co_await acceptOne(local);
    // Reads by count, since the gateway side keeps its connection open and no end would arrive.
    // Closing afterwards is what lets the stream finish.
    atLocal = co_await readExactly(*peer, request.size());
    co_await writeText(*peer, answer);
    peer->close();
  });
  testing::internal::CaptureStdout();
  runStream(std::move(fakes));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[32mPOST   \033[0m /submit                                  "
            "\033[32m201 Created\033[0m\n");
  EXPECT_EQ(dataLine, "DATA s1\n");
  EXPECT_EQ(atLocal, request);
  EXPECT_EQ(atGateway, answer);
}

// The relay must reach the local server before it turns to the gateway, so a refused local
// connection leaves the gateway untouched.
TEST_F(StreamTest, WithTheLocalServerDownLogsAndOpensNoDataConnection) {
  local.close();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  runStream({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Failed to connect to local server 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(refusedText() + "\n"), std::string::npos) << err;
  asio::error_code ec;
  // A blocking accept would hang when no connection is queued; here would_block is the proof that
  // none was made.
  gateway.non_blocking(true);
  (void)gateway.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a data connection was opened";
}

// The local connection succeeds first and is then closed unused, which the fake sees as an end
// without data.
TEST_F(StreamTest, WithTheGatewayDataPortDownLogsIt) {
  gateway.close();
  std::vector<Fake> fakes;
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> peer = co_await acceptOne(local);
    co_await readToEnd(*peer);  // closed by the stream without a byte
  });
  testing::internal::CaptureStderr();
  runStream(std::move(fakes));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Failed to connect to gateway data socket: connect 127.0.0.1:"),
            std::string::npos)
      << err;
}

TEST_F(StreamTest, ALocalServerThatClosesWithoutAnAnswerLeavesNoRowAndNoLog) {
  // The starting value tells an empty answer apart from a fake that never got as far as reading
  // one.
  std::string atGateway = "unset";
  std::vector<Fake> fakes;
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> data = co_await acceptOne(gateway);
    co_await readLineRaw(*data);
    co_await writeText(*data, "GET / HTTP/1.1\r\n\r\n");
    atGateway = co_await readToEnd(*data);
  });
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> peer = co_await acceptOne(local);
    co_await readLineRaw(*peer);
    peer->close();
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  runStream(std::move(fakes));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(atGateway, "");
}

TEST_F(StreamTest, AGatewayHalfCloseStillPassesTheFirstAnswerLine) {
  std::string atGateway;
  std::vector<Fake> fakes;
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> data = co_await acceptOne(gateway);
    co_await readLineRaw(*data);
    co_await writeText(*data, "GET /half HTTP/1.1\r\n\r\n");
    // Ends the sending direction only, so the answer can still come back on the same connection.
    data->shutdown(tcp::socket::shutdown_send);
    atGateway = co_await readToEnd(*data);
  });
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> peer = co_await acceptOne(local);
    co_await readLineRaw(*peer);  // the request head; the stream does not pass the half-close on
    co_await readLineRaw(*peer);
    co_await writeText(*peer, "HTTP/1.1 200 OK\r\n");
    // Keeps the local side open until the relay closes it, so the end of the stream does not come
    // from this peer.
    co_await readToEnd(*peer);
  });
  testing::internal::CaptureStdout();
  runStream(std::move(fakes));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[32mGET    \033[0m /half                                    "
            "\033[32m200 OK\033[0m\n");
  // The first 17 bytes are the status line with its line break.
  EXPECT_EQ(atGateway.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Each direction carries 24 MiB, far more than socket buffers usually hold, so the relay has to
// move both at once and wait for slow writes.
TEST_F(StreamTest, LargeBodiesCrossBothWaysAtOnceUnchanged) {
  const std::string upload = "PUT /big HTTP/1.1\r\n" + randomBytes(24 << 20, 1);
  const std::string download = "HTTP/1.1 200 OK\r\n" + randomBytes(24 << 20, 2);
  std::string atLocal, atGateway;
  std::vector<Fake> fakes;
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> data = co_await acceptOne(gateway);
    co_await readLineRaw(*data);
    auto executor = co_await asio::this_coro::executor;
    // Writing in a coroutine of its own lets this peer read meanwhile. If both peers finished
    // writing before they read, full buffers could block everyone.
    asio::co_spawn(executor, writeText(*data, upload), asio::detached);
    atGateway = co_await readToEnd(*data);
  });
  fakes.push_back([&]() -> asio::awaitable<void> {
    std::optional<tcp::socket> peer = co_await acceptOne(local);
    auto executor = co_await asio::this_coro::executor;
    bool sent = false;
    asio::co_spawn(executor, writeText(*peer, download),
                   [&](std::exception_ptr, bool) { sent = true; });
    atLocal = co_await readExactly(*peer, upload.size());
    // Closing earlier would cut the download short, and the spawned write still refers to this
    // socket.
    while (!sent) {  // the answer is written; let the stream end
      asio::steady_timer tick(executor, std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    peer->close();
  });
  testing::internal::CaptureStdout();
  runStream(std::move(fakes), std::chrono::seconds(50));  // Wine's sockets take ~20 s for this
  (void)testing::internal::GetCapturedStdout();
  // Compared inside EXPECT_TRUE so that a failure reports a size instead of printing megabytes of
  // random bytes.
  EXPECT_TRUE(atLocal == upload) << "upload differs: " << atLocal.size() << " bytes arrived";
  EXPECT_TRUE(atGateway == download) << "download differs: " << atGateway.size() << " arrived";
}

// A local server that answers right after the request line (a size limit, a login wall) and
// resets while the upload is still arriving: the write to it fails, but its answer was sent and
// must reach the gateway whole. Repeated, since the two directions race each other.
TEST_F(StreamTest, AnEarlyAnswerReachesTheGatewayWhenTheLocalServerResets) {
  const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
      std::string(1000, 'z');
  const std::string upload = head + randomBytes(4 << 20, 3);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string atGateway;
    std::vector<Fake> fakes;
    fakes.push_back([&]() -> asio::awaitable<void> {
      std::optional<tcp::socket> data = co_await acceptOne(gateway);
      co_await readLineRaw(*data);
      auto executor = co_await asio::this_coro::executor;
      // The upload goes on while the answer comes back; it fails once the stream closes.
      asio::co_spawn(executor, writeText(*data, upload), asio::detached);
      atGateway = co_await readToEnd(*data);
    });
    fakes.push_back([&]() -> asio::awaitable<void> {
      std::optional<tcp::socket> peer = co_await acceptOne(local);
      co_await readLineRaw(*peer);
      (void)co_await readExactly(*peer, 64 << 10);  // the upload is under way
      // The answer and the reset leave together, with no turn for the stream in between, as
      // they do from a server in a process of its own.
      asio::write(*peer, asio::buffer(answer));
      peer->set_option(asio::socket_base::linger(true, 0));  // the close is a reset
      peer->close();
    });
    testing::internal::CaptureStdout();
    runStream(std::move(fakes));
    // The row must carry the early status, although the upload never completed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[32mPOST   \033[0m /upload                                  "
              "\033[31m413 Payload Too Large\033[0m\n");
    EXPECT_TRUE(atGateway == answer) << atGateway.size() << " bytes of the answer arrived";
  }
}

// Gives 300 simultaneous streams distinct ids and has each answer echo its request line, so bytes
// that strayed into another stream would show as a wrong id.
TEST(ManyStreams, AreRelayedIndependently) {
  constexpr int kStreams = 300;
  asio::io_context context;
  tcp::acceptor gateway = listenLoopback(context);
  tcp::acceptor local = listenLoopback(context);
  std::map<std::string, std::string> answers;  // stream id -> what its public side got

  auto serveLocal = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      std::optional<tcp::socket> peer = co_await acceptOne(local);
      if (!peer) co_return;
      asio::co_spawn(
          executor,
          [](tcp::socket s) -> asio::awaitable<void> {
            std::string line = co_await readLineRaw(s);
            co_await writeText(s, "HTTP/1.1 200 OK\r\n\r\n" + line);
            s.close();
          }(std::move(*peer)),
          asio::detached);
    }
  };
  auto serveGateway = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      std::optional<tcp::socket> data = co_await acceptOne(gateway);
      if (!data) co_return;
      asio::co_spawn(
          executor,
          [](tcp::socket s, std::map<std::string, std::string>* got) -> asio::awaitable<void> {
            std::string id = co_await readLineRaw(s);
            // "DATA id7\n" has 9 characters; dropping the first 5 and the newline leaves "id7".
            id = id.substr(5, id.size() - 6);
            co_await writeText(s, "GET /" + id + " HTTP/1.1\r\n");
            (*got)[id] = co_await readToEnd(s);
          }(std::move(*data), &answers),
          asio::detached);
    }
  };
  asio::co_spawn(context, serveLocal(), asio::detached);
  asio::co_spawn(context, serveGateway(), asio::detached);
  for (int i = 0; i < kStreams; ++i)
    asio::co_spawn(context,
                   handleProxyRequest(addressOf(gateway), addressOf(local), "id" + std::to_string(i)),
                   asio::detached);
  testing::internal::CaptureStdout();
  // Returns as soon as no work is left, or after 30 seconds if a stream hangs.
  context.run_for(std::chrono::seconds(30));
  const std::string rows = testing::internal::GetCapturedStdout();
  // An entry appears only once its stream has been read to the end, so a stream that hung leaves
  // the map short.
  ASSERT_EQ(answers.size(), static_cast<size_t>(kStreams));
  for (const auto& [id, got] : answers)
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nGET /" + id + " HTTP/1.1\r\n") << id;
  // One line break per stream shows that each printed a single row.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), kStreams);
  EXPECT_NE(rows.find(" /id299 "), std::string::npos);
}

}  // namespace
