// Who may register: -authorize token admits only listed tokens, and one source address holds
// a bounded number of tunnels, waiting ones included; each refusal is logged once per cause.
#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

// Registers clients against a running gateway and checks both what they are told and what reaches
// the log. One test covers the token rule, the other the number of tunnels one source address may
// hold. Both capture stderr after start(), so that the log holds the registrations, and count its
// lines once the clients are done.
TEST_F(GatewayTest, WithAuthorizeTokenOnlyAListedTokenRegisters) {
  options.tokenRequired = true;
  options.tokens = {"tok-good-1234"};
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    struct Case {
      std::string line, answer;
    };
    const std::string needed =
        "ERROR registration on this gateway needs a token: run the client with -token <your "
        "token>\n";
    // The last two tokens are one character short of the listed one and one too long, so a
    // comparison by prefix in either direction would let one in.
    const Case refused[] = {
        {"REGISTER demo\n", needed},
        {"REGISTER random\n", needed},
        {"REGISTER demo token=\n", needed},  // an empty token is none
        {"REGISTER demo token=tok-good-123\n", "ERROR token not accepted\n"},
        {"REGISTER demo token=tok-good-12345\n", "ERROR token not accepted\n"},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.line);
      Registered client = co_await registerWith(control(), c.line);
      EXPECT_EQ(client.answer, c.answer);
      EXPECT_EQ(co_await readToEnd(client.control), "");  // and its connection ends
    }
    // The name is still free after five refusals, so a refused registration does not keep it.
    Registered admitted = co_await registerWith(control(), "REGISTER demo token=tok-good-1234\n");
    EXPECT_EQ(admitted.answer, "SUCCESS demo\n");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, ": registration on this gateway needs a token"), 1u) << log;
  EXPECT_EQ(countOf(log, ": token not accepted"), 1u) << log;
  // All the tokens sent share this prefix, so one search covers both the accepted and the refused
  // ones.
  EXPECT_EQ(countOf(log, "tok-good"), 0u) << "a token in the log";
}

TEST_F(GatewayTest, OneAddressHoldsABoundedNumberOfTunnelsWaitingOnesIncluded) {
  options.browserAuthorization = true;
  options.tokens = {"tok"};
  options.maxTunnelsPerAddress = 2;
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    const unsigned short port = gateway->controlPort();
    Registered registered = co_await registerFrom("127.0.0.1", port, "REGISTER a token=tok\n");
    EXPECT_EQ(registered.answer, "SUCCESS a\n");
    Registered waiting = co_await registerFrom("127.0.0.1", port, "REGISTER b\n");
    EXPECT_EQ(waiting.answer.substr(0, 13), "PENDING_AUTH ");
    // With a token, without one and with a random name: the limit holds whichever way the client
    // asks.
    for (const char* line : {"REGISTER c token=tok\n", "REGISTER d\n", "REGISTER random\n"}) {
      SCOPED_TRACE(line);
      Registered refused = co_await registerFrom("127.0.0.1", port, line);
      EXPECT_EQ(refused.answer,
                "ERROR too many tunnels from your address on this gateway (2 at most)\n");
      EXPECT_EQ(co_await readToEnd(refused.control), "");
    }
    // Another source address has its own count, and the name refused a moment ago is free for it.
    Registered elsewhere = co_await registerFrom("127.0.0.2", port, "REGISTER c token=tok\n");
    EXPECT_EQ(elsewhere.answer, "SUCCESS c\n");

    waiting.control.close();  // its place is given back when its connection ends
    std::string again;
    for (int i = 0; i < 200 && again != "SUCCESS d\n"; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      // The token makes success show as SUCCESS and not PENDING_AUTH. Each try's connection closes
      // with its temporary at the end of the statement.
      again = (co_await registerFrom("127.0.0.1", port, "REGISTER d token=tok\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS d\n");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, ": too many tunnels from your address"), 1u) << log;
}

}  // namespace
