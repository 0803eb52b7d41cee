// The gateway in-process on ephemeral loopback ports, with fake tunnel clients and fake public
// clients: registration, routing, stream pairing, the relay's end rules and the browser step.
#include "gateway_fixture.h"

namespace {

// One gateway serves these registrations in turn. The control connection held in `demo` stays open
// throughout, and that is what keeps the name taken for the second attempt.
TEST_F(GatewayTest, RegistrationAnswers) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(demo.answer, "SUCCESS demo\n");
    Registered taken = co_await registerWith(control(), "REGISTER demo token=x\n");
    EXPECT_EQ(taken.answer, "ERROR subdomain taken\n");
    EXPECT_EQ(co_await readToEnd(taken.control), "");  // and the refusal ends the connection
    // Blanks around the line, the carriage return and the letter case are all dropped before the
    // name is judged, so "  REGISTER Test-App \r\n" claims test-app.
    Registered upper = co_await registerWith(control(), "  REGISTER Test-App \r\n");
    EXPECT_EQ(upper.answer, "SUCCESS test-app\n");
    // An underscore, no name at all and a leading hyphen share one answer. A missing name is an
    // error here, not a request for a generated one.
    for (const char* bad : {"REGISTER bad_name\n", "REGISTER \n", "REGISTER -x\n"}) {
      Registered refused = co_await registerWith(control(), bad);
      EXPECT_EQ(refused.answer, "ERROR subdomain is not a valid DNS label\n") << bad;
    }
    // The word random asks for a generated name, so the test can check only its shape: two
    // lower-case words and four hex digits.
    Registered random = co_await registerWith(control(), "REGISTER random\n");
    EXPECT_TRUE(std::regex_match(random.answer, std::regex("SUCCESS [a-z]+-[a-z]+-[0-9a-f]{4}\n")))
        << random.answer;
    Registered nonsense = co_await registerWith(control(), "HELLO\n");
    EXPECT_EQ(nonsense.answer, "ERROR expected REGISTER or DATA\n");
  }());
}

TEST_F(GatewayTest, ASubdomainIsFreeAgainWhenItsTunnelCloses) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered first = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(first.answer, "SUCCESS demo\n");
    first.control.close();
    std::string again;
    // The gateway learns of the close on its own time, so a refusal is tolerated and retried up to
    // 100 times, 10 ms apart. Only the answer of each try is kept.
    for (int i = 0; i < 100 && again != "SUCCESS demo\n"; ++i) {  // the close travels first
      co_await pause(std::chrono::milliseconds(10));
      again = (co_await registerWith(control(), "REGISTER demo\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS demo\n");
  }());
}

TEST_F(GatewayTest, RelaysARequestThroughTheDataConnectionItAnnounced) {
  options.streamPerRequest = false;  // the whole connection is the stream
  start();
  // These live outside the coroutine because atPublic is compared after run() has returned.
  std::string announced, atData, atPublic;
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    const std::string request =
        "POST /form HTTP/1.1\r\nHost: demo.localhost:8080\r\nContent-Length: 5\r\n\r\nhello";
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, request);
    // The gateway announces a stream on the control connection once a public request is routed to
    // the tunnel, so the request has to be written before this read.
    announced = co_await readLineRaw(tunnel.control);
    std::smatch id;
    // EXPECT is used because ASSERT contains a plain return, which a coroutine may not have. After
    // a failed match id[1] is an empty string, so the test goes on and fails further down.
    EXPECT_TRUE(std::regex_match(announced, id, kStreamId)) << announced;
    tcp::socket data = co_await dial(control());
    // The answer's first bytes ride along with the DATA line.
    co_await writeText(data, "DATA " + id[1].str() + "\nHTTP/1.1 200 OK\r\n");
    // The gateway had to read the head to find the host, yet the data connection must receive the
    // request whole and unchanged, head and body, hence exactly request.size() bytes.
    atData = co_await readExactly(data, request.size());
    co_await writeText(data, "Content-Length: 2\r\n\r\nok");
    data.close();  // the client's end of the stream ends the public side too
    atPublic = co_await readToEnd(user);
    EXPECT_EQ(atData, request);
  }());
  // The status line was sent in the same write as the DATA line. It must come through in front of
  // the later bytes, while the DATA line itself must not.
  EXPECT_EQ(atPublic, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(GatewayTest, APublicHalfCloseIsNotPassedOnBeforeTheAnswer) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string request = "GET / HTTP/1.0\r\nHost: demo.localhost\r\n\r\n";
    co_await writeText(user, request);
    // This ends only the user's sending direction. The socket can still receive, which the last
    // read of the test depends on.
    user.shutdown(tcp::socket::shutdown_send);
    std::smatch id;
    // The line needs a named string: the match holds iterators into it, and they are used again
    // when id[1] is read below.
    const std::string open = co_await readLineRaw(tunnel.control);
    EXPECT_TRUE(std::regex_match(open, id, kStreamId));
    tcp::socket data = co_await dial(control());
    co_await writeText(data, "DATA " + id[1].str() + "\n");
    EXPECT_EQ(co_await readExactly(data, request.size()), request);
    // Another full stream passes meanwhile, long enough for a passed-on end to have arrived.
    tcp::socket other = co_await dial(publicSide());
    co_await writeText(other, "GET /2 HTTP/1.0\r\nHost: demo.localhost\r\n\r\n");
    const std::string open2 = co_await readLineRaw(tunnel.control);
    std::smatch id2;
    EXPECT_TRUE(std::regex_match(open2, id2, kStreamId));
    tcp::socket data2 = co_await dial(control());
    co_await writeText(data2, "DATA " + id2[1].str() + "\nHTTP/1.0 204 No Content\r\n\r\n");
    data2.close();
    EXPECT_EQ(co_await readToEnd(other), "HTTP/1.0 204 No Content\r\n\r\n");

    // Non-blocking mode makes the read return at once. would_block means the stream is open with
    // nothing to read, whereas a passed-on half-close would show up as end of file.
    data.non_blocking(true);
    char probe = 0;
    asio::error_code ec;
    const size_t n = data.read_some(asio::buffer(&probe, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "read " << n << " bytes, " << ec.message();
    data.non_blocking(false);
    // The answer is sent long after the user stopped sending, and must still reach the user in
    // full.
    co_await writeText(data, "HTTP/1.0 200 OK\r\n\r\nstill here");
    data.close();
    EXPECT_EQ(co_await readToEnd(user), "HTTP/1.0 200 OK\r\n\r\nstill here");
  }());
}

TEST_F(GatewayTest, AStreamIdPairsOnceAndOnlyWithItsOwnId) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    std::smatch id;
    const std::string open = co_await readLineRaw(tunnel.control);
    EXPECT_TRUE(std::regex_match(open, id, kStreamId));

    // The three ids are an unknown one, the real one with a character added, and its first 31
    // characters. A comparison by prefix in either direction would let one of the last two
    // through.
    for (std::string wrong : {std::string("DATA nope\n"), "DATA " + id[1].str() + "x\n",
                              "DATA " + id[1].str().substr(0, 31) + "\n"}) {
      tcp::socket intruder = co_await dial(control());
      co_await writeText(intruder, wrong);
      EXPECT_EQ(co_await readToEnd(intruder), "") << wrong;  // closed at once, nothing relayed
    }
    tcp::socket data = co_await dial(control());
    co_await writeText(data, "DATA " + id[1].str() + "\n");
    // Receiving the request here also shows that the three wrong ids did not use up or end the
    // waiting stream.
    EXPECT_EQ(co_await readLineRaw(data), "GET / HTTP/1.1\r\n");
    // The first data connection is still open at this point, so the id is refused while its stream
    // is live, not just after it has ended.
    tcp::socket second = co_await dial(control());
    co_await writeText(second, "DATA " + id[1].str() + "\n");
    EXPECT_EQ(co_await readToEnd(second), "");  // single use
    data.close();
    // The data connection closed without sending an answer. Once a stream is paired the gateway
    // adds no page of its own, so the user sees a bare close instead of a 502.
    EXPECT_EQ(co_await readToEnd(user), "");
  }());
}

TEST_F(GatewayTest, TheGatewaysOwnAnswers) {
  start();
  run([&]() -> asio::awaitable<void> {
    // This tunnel must stay open for the whole loop: without it the last case would be answered
    // 404 like the others, not 502.
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    struct Case {
      std::string request;
      std::string status;
    };
    // The first three cases have no route: an unregistered name, no Host header, and a registered
    // label under a foreign domain. The 70000-byte head never reaches a blank line, so its 431 has
    // to come from a size bound. In the last case the port after the host makes no difference to
    // the routing.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: nobody.localhost:8080\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET / HTTP/1.1\r\nHost: demo.example.com\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // The tunnel's client never opens a data connection for it.
        {"GET / HTTP/1.1\r\nHost: demo.localhost:1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
    };
    for (const Case& c : cases) {
      const std::string answer = co_await httpExchange(publicSide(), c.request);
      // Cutting the request to 60 characters keeps the 70000-byte one out of the failure message.
      EXPECT_EQ(statusLineOf(answer), c.status) << c.request.substr(0, 60);
    }
  }());
}

TEST_F(GatewayTest, WaitingRequestsGet502AtOnceWhenTheirTunnelCloses) {
  // The wait is set far above the 20 s checked at the end, so a 502 that came only from this
  // timeout would fail the test.
  options.dataWait = std::chrono::seconds(60);
  start();
  std::string answer;
  const auto began = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    (void)co_await readLineRaw(tunnel.control);
    // The OPEN line has been read by now, so the request is known to be waiting. Closing sooner
    // could leave it with no tunnel to route to, which is a different answer.
    tunnel.control.close();
    answer = co_await readToEnd(user);
  }());
  EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));  // not the 60 s
}

TEST_F(GatewayTest, BrowserAuthorizationUnlessTheTokenIsAccepted) {
  options.browserAuthorization = true;
  options.tokens = {"good"};
  start();
  run([&]() -> asio::awaitable<void> {
    Registered trusted = co_await registerWith(control(), "REGISTER a token=good\n");
    EXPECT_EQ(trusted.answer, "SUCCESS a\n");
    // A token that is given but wrong is refused outright. It does not fall back to the browser
    // step, which is for registrations without a token.
    Registered wrong = co_await registerWith(control(), "REGISTER b token=bad\n");
    EXPECT_EQ(wrong.answer, "ERROR token not accepted\n");

    // The control connection stays open while the registration is pending, because the final
    // SUCCESS line arrives on it. The 32 hex digits name the session in the page's address.
    Registered waiting = co_await registerWith(control(), "REGISTER c\n");
    std::smatch session;
    EXPECT_TRUE(std::regex_match(waiting.answer, session,
                                 std::regex("PENDING_AUTH ([0-9a-f]{32})\n")))
        << waiting.answer;
    // Not routed while it waits.
    const std::string early =
        co_await httpExchange(publicSide(), "GET / HTTP/1.1\r\nHost: c.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(early), "HTTP/1.1 404 Not Found");

    const std::string path = "/developer-tunnels/auth?session=" + session[1].str();
    const std::string pageAnswer = co_await httpExchange(
        web(), "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(pageAnswer), "HTTP/1.1 200 OK");
    EXPECT_NE(pageAnswer.find("<strong id=\"subdomain\">c</strong>"), std::string::npos);
    EXPECT_NE(pageAnswer.find(">Authorize</button>"), std::string::npos);

    // The page carries a second value besides the session id, and the form sends both back, as a
    // browser would after the button is pressed.
    std::smatch token;
    EXPECT_TRUE(std::regex_search(pageAnswer, token,
                                  std::regex("name=\"form\" value=\"([0-9a-f]{32})\"")));
    const std::string form = "session=" + session[1].str() + "&form=" + token[1].str() +
                             "&action=authorize";
    const std::string post = "POST /developer-tunnels/auth HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(form.size()) +
                             "\r\nConnection: close\r\n\r\n" + form;
    const std::string pressed = co_await httpExchange(web(), post);
    EXPECT_EQ(statusLineOf(pressed), "HTTP/1.1 200 OK");
    // The approval reaches the tunnel client on the connection it registered with, so the client
    // need not register again.
    EXPECT_EQ(co_await readLineRaw(waiting.control), "SUCCESS c\n");

    const std::string again = co_await httpExchange(web(), post);  // a session is used once
    EXPECT_EQ(statusLineOf(again), "HTTP/1.1 404 Not Found");
    // An id that was never issued gets the same 404 as one already used.
    const std::string unknown = co_await httpExchange(
        web(), "GET /developer-tunnels/auth?session=0123 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(unknown), "HTTP/1.1 404 Not Found");
  }());
}

TEST_F(GatewayTest, APortInUseIsAClearError) {
  // The authorization page gets a listener only when this is on, and the third round needs its
  // port to be occupied.
  options.browserAuthorization = true;
  start();
  // Each round starts from fresh options and points just one address at a port the running gateway
  // holds: tunnel clients, then public HTTP, then the page. The error must name that listener.
  for (int which = 0; which < 3; ++which) {
    GatewayOptions second = options;
    std::string* address[] = {&second.controlAddress, &second.publicAddress, &second.webAddress};
    const int ports[] = {gateway->controlPort(), gateway->publicPort(), gateway->webPort()};
    *address[which] = "127.0.0.1:" + std::to_string(ports[which]);
    Gateway clash(context, second);
    // A Status that tests true holds an error, so this asserts that start() failed. It has to be
    // ASSERT because the error is dereferenced next.
    Status started = clash.start();
    ASSERT_TRUE(started) << which;
    const char* names[] = {"tunnel clients", "public HTTP", "the authorization page"};
    EXPECT_NE(started->text.find(std::string("cannot listen for ") + names[which]),
              std::string::npos)
        << started->text;
    EXPECT_NE(started->text.find("in use"), std::string::npos) << started->text;
  }
}


TEST_F(GatewayTest, WithoutBrowserAuthorizationATakenPagePortIsNoObstacle) {
  start();
  GatewayOptions second = options;
  second.webAddress = "127.0.0.1:" + std::to_string(gateway->webPort());
  Gateway other(context, second);
  EXPECT_FALSE(other.start());
  // A port of -1 means that no page listener exists, which the listening line reports as "web
  // off".
  EXPECT_EQ(other.webPort(), -1);
  EXPECT_NE(other.listeningLine().find(" web off"), std::string::npos) << other.listeningLine();
  run([&]() -> asio::awaitable<void> {
    // control() leads to the fixture's own gateway, so the address of the second one is built by
    // hand.
    Registered demo = co_await registerWith(
        "127.0.0.1:" + std::to_string(other.controlPort()), "REGISTER demo\n");
    EXPECT_EQ(demo.answer, "SUCCESS demo\n");
  }());
}

}  // namespace
