// The browser authorization page on the public side, under the gateway's own domain: what it
// shows, and that its buttons work only with the page's form token.
#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

// The options are set in the constructor, before any test calls start(), so a test body can still
// change others, such as browserWait, between the two.
struct AuthTest : GatewayTest {
  AuthTest() {
    options.domain = "tunnel.test";
    options.browserAuthorization = true;
  }
  // A public request with the given Host.
  asio::awaitable<std::string> ask(std::string host, std::string line, std::string body = "") {
    // The head is left open here: the blank line that ends it is added only when the request is
    // sent, after the optional form headers. With no body, neither Content-Type nor Content-Length
    // is sent.
    std::string request = line + "\r\nHost: " + host + "\r\n";
    if (!body.empty())
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    co_return co_await httpExchange(publicSide(), request + "\r\n" + body);
  }
};

// Keeps the control connection next to its session id, because the verdict given in the browser is
// later read from that same connection.
struct Waiting {
  Registered client;
  std::string session;
};

// Registers without a token and takes the 32-digit session id out of the answer. The parameters
// are taken by value so that they live in the coroutine's frame. A mismatch is reported with
// EXPECT, since ASSERT contains a plain return, which a coroutine can't have.
asio::awaitable<Waiting> waitForBrowser(std::string control, std::string subdomain) {
  Registered client = co_await registerWith(control, "REGISTER " + subdomain + "\n");
  std::smatch session;
  EXPECT_TRUE(std::regex_match(client.answer, session, std::regex("PENDING_AUTH ([0-9a-f]{32})\n")))
      << client.answer;
  // The match holds iterators into client.answer, so the id has to be copied out before the next
  // line moves client away.
  std::string id = session[1].str();
  co_return Waiting{std::move(client), std::move(id)};
}

// Returns the value of the page's form field, or an empty string when the page has none, so
// callers must tell the two apart themselves.
std::string formTokenIn(const std::string& page) {
  std::smatch token;
  if (!std::regex_search(page, token, std::regex("name=\"form\" value=\"([0-9a-f]{32})\"")))
    return "";
  return token[1].str();
}

TEST_F(AuthTest, ThePageNamesTheSubdomainTheClientsAddressAndHowLongTheLinkIsValid) {
  // Has to be set before start(). The 90 here is the number expected in the expiry sentence below.
  options.browserWait = std::chrono::seconds(90);
  start();
  run([&]() -> asio::awaitable<void> {
    Waiting w = co_await waitForBrowser(control(), "demo");
    // The client's own end of the control connection is the address the gateway sees as its peer,
    // so the page must show exactly this port.
    const std::string local = "127.0.0.1:" + std::to_string(w.client.control.local_endpoint().port());
    // The second Host differs in letter case and carries a port; both must lead to the same page
    // for the same session, and looking at the page twice must not use the session up.
    for (const char* host : {"tunnel.test", "Tunnel.Test:8080"}) {
      SCOPED_TRACE(host);
      const std::string page =
          co_await ask(host, "GET /developer-tunnels/auth?session=" + w.session + " HTTP/1.1");
      EXPECT_EQ(statusLineOf(page), "HTTP/1.1 200 OK");
      EXPECT_NE(page.find("<strong id=\"subdomain\">demo</strong>"), std::string::npos) << page;
      EXPECT_NE(page.find("<strong id=\"peer\">" + local + "</strong>"), std::string::npos) << page;
      EXPECT_NE(page.find("<p id=\"expiry\">This link stays valid for 90 seconds after the client "
                          "asked for it; then the client is refused and must be started again."
                          "</p>"),
                std::string::npos)
          << page;
      EXPECT_NE(page.find(">Authorize</button>"), std::string::npos);
      EXPECT_NE(page.find(">Deny</button>"), std::string::npos);
      EXPECT_NE(page.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
      // Without this check, a page that lacks the field would pass the next one, since an empty
      // string also differs from the session id.
      EXPECT_NE(formTokenIn(page), "");
      // The session id is already part of the link, so a token equal to it would prove nothing
      // about having read the page.
      EXPECT_NE(formTokenIn(page), w.session);
    }
    const std::string unknown =
        co_await ask("tunnel.test", "GET /developer-tunnels/auth?session=00 HTTP/1.1");
    EXPECT_EQ(statusLineOf(unknown), "HTTP/1.1 404 Not Found");
    const std::string elsewhere = co_await ask("tunnel.test", "GET / HTTP/1.1");
    EXPECT_EQ(statusLineOf(elsewhere), "HTTP/1.1 404 Not Found");
  }());
}

TEST_F(AuthTest, AClientOnIpv6IsShownWithItsAddressInBrackets) {
  // Port 0 lets the system choose a free port, which is why the address to dial is built from
  // controlPort() after start().
  options.controlAddress = "[::1]:0";
  start();
  run([&]() -> asio::awaitable<void> {
    Waiting w = co_await waitForBrowser("[::1]:" + std::to_string(gateway->controlPort()), "six");
    const std::string peer =
        "[::1]:" + std::to_string(w.client.control.local_endpoint().port());
    const std::string page =
        co_await ask("tunnel.test", "GET /developer-tunnels/auth?session=" + w.session + " HTTP/1.1");
    EXPECT_NE(page.find("<strong id=\"peer\">" + peer + "</strong>"), std::string::npos) << page;
  }());
}

// Every forged post must get 403 and also leave the session waiting: the correct form sent
// afterwards still has to succeed for the same session.
TEST_F(AuthTest, AButtonCountsOnlyWithThePagesFormTokenForThatSession) {
  start();
  run([&]() -> asio::awaitable<void> {
    // Two sessions wait at once, so that b's token is a genuine one and is wrong only because it
    // belongs to another session.
    Waiting a = co_await waitForBrowser(control(), "a");
    Waiting b = co_await waitForBrowser(control(), "b");
    const std::string pageOfB =
        co_await ask("tunnel.test", "GET /developer-tunnels/auth?session=" + b.session + " HTTP/1.1");
    const std::string tokenOfB = formTokenIn(pageOfB);
    const std::string pageOfA =
        co_await ask("tunnel.test", "GET /developer-tunnels/auth?session=" + a.session + " HTTP/1.1");
    const std::string tokenOfA = formTokenIn(pageOfA);
    const std::string post = "POST /developer-tunnels/auth HTTP/1.1";
    // The cases are a missing token, b's token, a's token without its last digit (31 of 32), and
    // the session id in the token's place.
    for (const std::string& forged :
         {"session=" + a.session + "&action=authorize",                        // no token
          "session=" + a.session + "&form=" + tokenOfB + "&action=authorize",  // another page's
          "session=" + a.session + "&form=" + tokenOfA.substr(0, 31) + "&action=authorize",
          "session=" + a.session + "&form=" + a.session + "&action=authorize"}) {
      SCOPED_TRACE(forged);
      EXPECT_EQ(statusLineOf(co_await ask("tunnel.test", post, forged)), "HTTP/1.1 403 Forbidden");
    }
    const std::string pressed = co_await ask(
        "tunnel.test", post, "session=" + a.session + "&form=" + tokenOfA + "&action=authorize");
    EXPECT_EQ(statusLineOf(pressed), "HTTP/1.1 200 OK");
    EXPECT_NE(pressed.find("id=\"done\""), std::string::npos);
    EXPECT_EQ(co_await readLineRaw(a.client.control), "SUCCESS a\n");  // only now
    // Exactly the form that just succeeded, token included; only the session's being spent can
    // turn it into a 404.
    const std::string again = co_await ask(
        "tunnel.test", post, "session=" + a.session + "&form=" + tokenOfA + "&action=authorize");
    EXPECT_EQ(statusLineOf(again), "HTTP/1.1 404 Not Found");  // a session is used once
  }());
}

TEST_F(AuthTest, DenyRefusesTheWaitingClientAndFreesTheSubdomain) {
  start();
  // Capturing starts before the run so that the lines logged on denial are caught; it must be
  // paired with GetCapturedStderr below.
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Waiting w = co_await waitForBrowser(control(), "demo");
    const std::string page =
        co_await ask("tunnel.test", "GET /developer-tunnels/auth?session=" + w.session + " HTTP/1.1");
    const std::string denied =
        co_await ask("tunnel.test", "POST /developer-tunnels/auth HTTP/1.1",
                     "session=" + w.session + "&form=" + formTokenIn(page) + "&action=deny");
    EXPECT_EQ(statusLineOf(denied), "HTTP/1.1 200 OK");
    EXPECT_NE(denied.find("id=\"denied\""), std::string::npos);
    // The whole remaining text is compared, so anything sent besides this one line would fail the
    // test.
    EXPECT_EQ(co_await readToEnd(w.client.control), "ERROR authorization denied in the browser\n");
    std::string again;
    // The name may be freed a little after the denial is answered, so registration is retried with
    // 10 ms pauses, 200 times at most, about 2 s of waiting. "PENDING_AUTH " is 13 characters
    // long; substr on the still empty string is fine and simply doesn't match.
    for (int i = 0; i < 200 && again.substr(0, 13) != "PENDING_AUTH "; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      again = (co_await registerWith(control(), "REGISTER demo\n")).answer;
    }
    EXPECT_EQ(again.substr(0, 13), "PENDING_AUTH ");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("tunnel demo denied in the browser\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel demo closed: denied in the browser\n"), std::string::npos) << log;
  // Both ids are 32 lowercase hex digits, so one pattern covers them wherever they might turn up
  // in the log.
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{32}"))) << "a session id or form token";
}

TEST_F(AuthTest, TheFormOnThePublicSideIsBounded) {
  start();
  run([&]() -> asio::awaitable<void> {
    // The body is 5000 bytes with a matching Content-Length, so the refusal is about size and not
    // about a malformed request.
    const std::string big = co_await ask("tunnel.test", "POST /developer-tunnels/auth HTTP/1.1",
                                         std::string(5000, 'a'));
    EXPECT_EQ(statusLineOf(big), "HTTP/1.1 413 Content Too Large");
    const std::string other = co_await ask("tunnel.test", "PUT /developer-tunnels/auth HTTP/1.1");
    EXPECT_EQ(statusLineOf(other), "HTTP/1.1 405 Method Not Allowed");
  }());
}

// Built on GatewayTest, without the domain AuthTest sets; the page is therefore fetched through
// web(). A good token skips the browser, a bad one is refused outright instead of falling back to
// it, and only a missing one leads to PENDING_AUTH.
TEST_F(GatewayTest, BrowserAuthorizationUnlessTheTokenIsAccepted) {
  options.browserAuthorization = true;
  options.tokens = {"good"};
  start();
  run([&]() -> asio::awaitable<void> {
    Registered trusted = co_await registerWith(control(), "REGISTER a token=good\n");
    EXPECT_EQ(trusted.answer, "SUCCESS a\n");
    Registered wrong = co_await registerWith(control(), "REGISTER b token=bad\n");
    EXPECT_EQ(wrong.answer, "ERROR token not accepted\n");

    Registered waiting = co_await registerWith(control(), "REGISTER c\n");
    std::smatch session;
    EXPECT_TRUE(std::regex_match(waiting.answer, session,
                                 std::regex("PENDING_AUTH ([0-9a-f]{32})\n")))
        << waiting.answer;
    // Not routed while it waits.
    const std::string early =
        co_await httpExchange(publicSide(), "GET / HTTP/1.1\r\nHost: c.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(early), "HTTP/1.1 404 Not Found");

    // session still points into waiting.answer, so that string must stay unchanged for as long as
    // the match is used.
    const std::string path = "/developer-tunnels/auth?session=" + session[1].str();
    const std::string pageAnswer = co_await httpExchange(
        web(), "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(pageAnswer), "HTTP/1.1 200 OK");
    EXPECT_NE(pageAnswer.find("<strong id=\"subdomain\">c</strong>"), std::string::npos);
    EXPECT_NE(pageAnswer.find(">Authorize</button>"), std::string::npos);

    std::smatch token;
    EXPECT_TRUE(std::regex_search(pageAnswer, token,
                                  std::regex("name=\"form\" value=\"([0-9a-f]{32})\"")));
    const std::string form = "session=" + session[1].str() + "&form=" + token[1].str() +
                             "&action=authorize";
    // Kept as one string so that the identical bytes can be sent a second time below.
    const std::string post = "POST /developer-tunnels/auth HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(form.size()) +
                             "\r\nConnection: close\r\n\r\n" + form;
    const std::string pressed = co_await httpExchange(web(), post);
    EXPECT_EQ(statusLineOf(pressed), "HTTP/1.1 200 OK");
    EXPECT_EQ(co_await readLineRaw(waiting.control), "SUCCESS c\n");

    const std::string again = co_await httpExchange(web(), post);  // a session is used once
    EXPECT_EQ(statusLineOf(again), "HTTP/1.1 404 Not Found");
    const std::string unknown = co_await httpExchange(
        web(), "GET /developer-tunnels/auth?session=0123 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(unknown), "HTTP/1.1 404 Not Found");
  }());
}

}  // namespace
