/*
 * Runs the control loop against a fake gateway on loopback sockets and compares the data
 * connections it opens with the OPEN lines it was sent. runLoopAgainst plays the gateway in a
 * spawned coroutine while it runs the loop itself, and both fill one LoopRun. The gateway closes
 * the control connection after the expected number of data connections, and that end makes the
 * loop return with its error.
 */
#include "control/control_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/loopback.h"

namespace {

// Accepts connections for as long as the test runs and closes each at once.
asio::awaitable<void> acceptAndClose(tcp::acceptor& acceptor) {
  for (;;) {
    // An empty result is the only way out of this loop; runLoopAgainst closes the acceptor to end
    // the pending accept.
    std::optional<tcp::socket> peer = co_await acceptOne(acceptor);
    if (!peer) co_return;
  }
}

struct LoopRun {
  std::vector<std::string> dataLines;  // first line of every data connection, sorted
  std::string loopError;
};

// A fake gateway: sends `script` on the control connection, then collects `streams` data
// connections (control and data share its address) and closes the control connection.
asio::awaitable<LoopRun> runLoopAgainst(tcp::acceptor& gateway, tcp::acceptor& local,
                                        std::string script, size_t streams) {
  auto executor = co_await asio::this_coro::executor;
  LoopRun run;
  asio::co_spawn(executor, acceptAndClose(local), asio::detached);
  // The lambda refers to locals of the outer coroutine. Closing the control connection is its last
  // step, and the outer coroutine waits for that end in runControlLoop.
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        std::optional<tcp::socket> control = co_await acceptOne(gateway);
        if (!control) co_return;
        co_await writeText(*control, script);
        for (size_t i = 0; i < streams; ++i) {
          std::optional<tcp::socket> data = co_await acceptOne(gateway);
          if (!data) co_return;
          run.dataLines.push_back(co_await readLineRaw(*data));
        }
        control->close();
      },
      asio::detached);

  // No REGISTER line is sent: the script holds only what a gateway sends once a tunnel is
  // registered.
  TunnelConfig config{addressOf(gateway), "random", "", addressOf(local)};
  tcp::socket control(executor);
  co_await control.async_connect(gateway.local_endpoint(), asio::use_awaitable);
  LineReader reader(control);
  Error lost = co_await runControlLoop(config, reader);
  run.loopError = lost.text;
  gateway.close();
  local.close();
  // Streams may connect in another order than their OPEN lines came, so the cases list their lines
  // sorted too.
  std::sort(run.dataLines.begin(), run.dataLines.end());
  co_return run;
}

TEST(ControlLoop, StartsAStreamForEveryOpenLineAndIgnoresTheRest) {
  struct Case {
    std::string name, script;
    std::vector<std::string> dataLines;
  };
  // The line is trimmed first, then everything after "OPEN " is the id: "OPEN  x" gives the id "
  // x" and so "DATA  x". "OPEN   " trims to the bare keyword and starts nothing.
  const Case cases[] = {
      {"plain", "OPEN s1\nOPEN s2\r\n", {"DATA s1\n", "DATA s2\n"}},
      {"bare keyword", "OPEN\nOPEN   \nOPEN z\n", {"DATA z\n"}},
      {"spaces in the id", "OPEN a b\n", {"DATA a b\n"}},
      {"leading space kept", "OPEN  x\n", {"DATA  x\n"}},
      {"other cases and keywords", "open a\nOpen b\nSUCCESS c\nPING\n\nOPEN z\n", {"DATA z\n"}},
      {"the same id twice", "OPEN d\nOPEN d\n", {"DATA d\n", "DATA d\n"}},
      {"blanks around", " \tOPEN  y \r\n", {"DATA  y\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::acceptor gateway = listenLoopback(context);
    tcp::acceptor local = listenLoopback(context);
    LoopRun run =
        runToCompletion(context, runLoopAgainst(gateway, local, c.script, c.dataLines.size()));
    EXPECT_EQ(run.dataLines, c.dataLines);
    EXPECT_EQ(run.loopError, "EOF");
  }
}

TEST(ControlLoop, AFinalOpenLineWithoutLineFeedIsNotActedOn) {
  asio::io_context context;
  tcp::acceptor gateway = listenLoopback(context);
  tcp::acceptor local = listenLoopback(context);
  testing::internal::CaptureStderr();
  LoopRun run = runToCompletion(context, runLoopAgainst(gateway, local, "OPEN a\nOPEN b", 1));
  // A stream wrongly started for "b" would now fail to connect and log it.
  context.restart();
  // run_for returns early when no work is left, so two seconds is the longest wait.
  context.run_for(std::chrono::seconds(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(run.dataLines, std::vector<std::string>{"DATA a\n"});
  EXPECT_EQ(run.loopError, "EOF");
}

}  // namespace
