/*
 * Checks registration from the client's side: the line it sends, how it takes each answer, the
 * reader it hands on, and the web hosts chosen from the gateway's address. registerAgainst plays a
 * gateway that reads one line, sends a fixed script and ends its sending side, then folds the
 * result into an Outcome for the tests to compare. The prompt shown while authorization is pending
 * goes to stdout, so the tests that register capture it.
 */
#include "control/registration.h"

#include <gtest/gtest.h>

#include "control/web_hosts.h"
#include "support/loopback.h"

namespace {

struct Outcome {
  std::string sent;          // what the fake gateway received
  // Its meaning depends on ok, so a test has to compare both.
  std::string subdomainOr;   // the assigned subdomain, or the error text
  bool ok = false;
  // An error shows in angle brackets, as in "<EOF>"; after a failed registration this stays empty.
  std::string nextLine;      // the next line the returned reader gives
};

// A fake gateway that reads the REGISTER line, answers with `script` and then closes.
asio::awaitable<Outcome> registerAgainst(tcp::acceptor& gateway, TunnelConfig config,
                                         std::string script) {
  auto executor = co_await asio::this_coro::executor;
  std::string received;
  asio::co_spawn(
      executor,
      [&gateway, &received, script]() -> asio::awaitable<void> {
        std::optional<tcp::socket> peer = co_await acceptOne(gateway);
        if (!peer) co_return;
        // Stored before the script goes out, so it is complete once registerTunnel has an answer.
        // The lambda touches no captured reference after this, so it may still wait in readToEnd
        // when the outer coroutine has returned.
        received = co_await readLineRaw(*peer);
        co_await writeText(*peer, script);
        // Ending only the sending side lets the client read the whole script and then EOF while
        // the connection stays open.
        peer->shutdown(tcp::socket::shutdown_send);
        co_await readToEnd(*peer);  // hold the connection until the client is done
      },
      asio::detached);

  tcp::socket control(executor);
  co_await control.async_connect(gateway.local_endpoint(), asio::use_awaitable);
  Result<Registration> registration = co_await registerTunnel(config, control);
  Outcome outcome;
  if (registration.ok()) {
    outcome.ok = true;
    outcome.subdomainOr = registration.value().subdomain;
    // Reads through the returned reader, not the socket: bytes that came along with the answer may
    // already sit in its buffer, as when "SUCCESS abc\nOPEN s1\n" arrives at once.
    Result<std::string> next = co_await registration.value().reader.readLine();
    outcome.nextLine = next.ok() ? next.value() : "<" + next.error().text + ">";
  } else {
    outcome.subdomainOr = registration.error().text;
  }
  // This also ends the fake gateway's readToEnd.
  control.close();
  outcome.sent = received;
  co_return outcome;
}

TEST(RegisterTunnel, FollowsTheAnswersOfTheGateway) {
  struct Case {
    std::string name, script;
    bool ok;
    std::string subdomainOr, nextLine;
  };
  // A failure quotes the trimmed line, so "SUCCESS   \r\n" reports "SUCCESS", which lacks a
  // subdomain. PENDING_AUTH is accepted once; a second one counts as a refusal. An answer cut off
  // before its line feed is an EOF, even if it reads "SUCCESS abc". An escape byte from the
  // gateway is written out as the text \x1b, while the colour codes around the message stay real.
  const Case cases[] = {
      {"success", "SUCCESS abc\n", true, "abc", "<EOF>"},
      {"blanks and CRLF", "  SUCCESS abc \r\n", true, "abc", "<EOF>"},
      {"OPEN in the same packet", "SUCCESS abc\nOPEN s1\n", true, "abc", "OPEN s1\n"},
      {"authorized", "PENDING_AUTH sess-1\nSUCCESS xyz\n", true, "xyz", "<EOF>"},
      {"bare SUCCESS", "SUCCESS\n", false, "\033[31mRegistration failed: SUCCESS\033[0m", ""},
      {"SUCCESS and blanks", "SUCCESS   \r\n", false,
       "\033[31mRegistration failed: SUCCESS\033[0m", ""},
      {"refusal", "ERROR subdomain taken\n", false,
       "\033[31mRegistration failed: ERROR subdomain taken\033[0m", ""},
      {"empty line", " \n", false, "\033[31mRegistration failed: \033[0m", ""},
      {"lower case", "success abc\n", false,
       "\033[31mRegistration failed: success abc\033[0m", ""},
      {"PENDING_AUTH twice", "PENDING_AUTH a\nPENDING_AUTH b\n", false,
       "\033[31mRegistration failed: PENDING_AUTH b\033[0m", ""},
      {"closed", "", false, "Failed to read registration response: EOF", ""},
      {"no line feed", "SUCCESS abc", false, "Failed to read registration response: EOF", ""},
      {"closed while authorizing", "PENDING_AUTH a\n", false,
       "Failed to read response after authorization: EOF", ""},
      {"escapes in a refusal", "ERROR \x1b[2Jgone\n", false,
       "\033[31mRegistration failed: ERROR \\x1b[2Jgone\033[0m", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::acceptor gateway = listenLoopback(context);
    TunnelConfig config{addressOf(gateway), "random", "", "localhost:3000"};
    testing::internal::CaptureStdout();
    Outcome outcome = runToCompletion(context, registerAgainst(gateway, config, c.script));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.sent, "REGISTER random\n");
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.subdomainOr, c.subdomainOr);
    if (c.ok) {
      EXPECT_EQ(outcome.nextLine, c.nextLine);
    }
  }
}

TEST(RegisterTunnel, SendsTheTokenAndPrintsTheAuthorizationPrompt) {
  asio::io_context context;
  tcp::acceptor gateway = listenLoopback(context);
  TunnelConfig config{addressOf(gateway), "test-app", "t0k", "localhost:3000"};
  testing::internal::CaptureStdout();
  Outcome outcome =
      runToCompletion(context, registerAgainst(gateway, config, "PENDING_AUTH s-9\nSUCCESS t\n"));
  const std::string out = testing::internal::GetCapturedStdout();
  // With an empty token, as in the table above, the line ends after the name.
  EXPECT_EQ(outcome.sent, "REGISTER test-app token=t0k\n");
  // The fake gateway's loopback address counts as local, so the link leads to localhost:3000. Its
  // session is the id from the PENDING_AUTH line.
  EXPECT_EQ(out,
            "\n\033[33mTo authorize this tunnel, please visit the following URL in your "
            "browser:\033[0m\n"
            "\033[36;4mhttp://localhost:3000/developer-tunnels/auth?session=s-9\033[0m\n\n"
            "Waiting for authorization from website...\n");
}

TEST(AuthorizationPrompt, LinksToThePublicDomainForARemoteGateway) {
  // Only the escape byte is rewritten; the ampersand and the space stand in the link as they came.
  const std::string prompt = authorizationPrompt("tunnel.example:8081", "a&b c\x1b");
  EXPECT_NE(prompt.find(std::string("http://") + publicWebDomain +
                        "/developer-tunnels/auth?session=a&b c\\x1b\033[0m"),
            std::string::npos)
      << prompt;
}

TEST(IsLocalGateway, LooksForLocalhostOr127001AnywhereInTheAddress) {
  struct Case {
    std::string address;
    bool local;
  };
  // The search is case-sensitive and looks at text only: "my-localhost.example:8081" counts as
  // local, while "[::1]:8081" does not, though it is a loopback address.
  const Case cases[] = {
      {"localhost:8081", true},        {"127.0.0.1:9999", true},
      {"my-localhost.example:8081", true}, {"LOCALHOST:8081", false},
      {"[::1]:8081", false},           {"tunnel.example:8081", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isLocalGateway(c.address), c.local);
    // Both hosts follow from the same check and differ in the local port: 8080 serves the tunnels,
    // 3000 the authorization page.
    EXPECT_EQ(forwardingHost(c.address), c.local ? "localhost:8080" : publicWebDomain);
    EXPECT_EQ(authorizationWebHost(c.address), c.local ? "localhost:3000" : publicWebDomain);
  }
}

}  // namespace
