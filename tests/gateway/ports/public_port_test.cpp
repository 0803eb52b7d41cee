// The public side in-process: a visitor's request routed by its Host to the data connection the
// gateway announced, the relay's end rules, the gateway's own answers, and the bounds a visitor
// meets.
#include "gateway/gateway_fixture.h"
#include "tunnels/registry.h"

using namespace gateway;

namespace {

// The domain is set in the constructor, so it is in place before a test body calls start().
struct DomainTest : GatewayTest {
  DomainTest() { options.domain = "tunnel.test"; }
};

// The announcement is answered by hand here, so that the DATA line and the start of the answer can
// go out in one write. The gateway must take the line off and still pass on the bytes behind it.
TEST_F(GatewayTest, RelaysARequestThroughTheDataConnectionItAnnounced) {
  options.streamPerRequest = false;
  start();
  std::string announced, atData, atPublic;
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    // The Host carries a port, and the request must still reach the tunnel registered as plain
    // demo. The five bytes of the body come in the same write as the head.
    const std::string request =
        "POST /form HTTP/1.1\r\nHost: demo.localhost:8080\r\nContent-Length: 5\r\n\r\nhello";
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, request);
    announced = co_await readLineRaw(tunnel.control);
    // The match holds iterators into the matched string, not copies, so the announcement is kept
    // in a named string for as long as id[1] is read. The same holds wherever a smatch is used
    // below.
    std::smatch id;
    EXPECT_TRUE(std::regex_match(announced, id, kStreamId)) << announced;
    tcp::socket data = co_await dial(control());
    // The answer's first bytes ride along with the DATA line.
    co_await writeText(data, "DATA " + id[1].str() + "\nHTTP/1.1 200 OK\r\n");
    atData = co_await readExactly(data, request.size());
    co_await writeText(data, "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    // The test's data connection is still open here, so this read returns because the gateway
    // itself ends the visitor's connection once the answer is through.
    atPublic = co_await readToEnd(user);
    EXPECT_EQ(atData, request);
  }());
  EXPECT_EQ(atPublic, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// In -streams connection, a kept stream whose local server closed it unanswered as the next
// request came (its idle connection timed out just then) is no answer: a request that may be
// repeated goes again on a new stream, once; any other gets a 502 page that says so.
TEST_F(GatewayTest, InConnectionModeARequestOnAKeptStreamClosedUnansweredIsRetriedWhereSafe) {
  options.streamPerRequest = false;
  start();
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string post = "POST /f HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 2\r\n\r\nhi";
  // Both rounds run against the same gateway: first a GET, which may be repeated, then a POST,
  // which may already have had an effect when its stream ended.
  for (const bool idempotent : {true, false}) {
    SCOPED_TRACE(idempotent ? "GET" : "POST");
    run([&]() -> asio::awaitable<void> {
      Registered demo = co_await registerWith(control(), "REGISTER demo\n");
      tcp::socket user = co_await dial(publicSide());
      const std::string first = "GET /1 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
      co_await writeText(user, first);
      // The first exchange leaves this stream open and idle, which is the state the second request
      // needs to find it in.
      tcp::socket kept = co_await takeStream(demo.control, control());
      EXPECT_EQ(co_await readExactly(kept, first.size()), first);
      co_await writeText(kept, answer);
      EXPECT_EQ(co_await readExactly(user, answer.size()), answer);

      const std::string second =
          idempotent ? "GET /2 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n" : post;
      co_await writeText(user, second);
      // Reading the whole request proves that it went out on the kept stream before that stream
      // closed. It also empties the receive buffer: closing a socket with unread bytes can send a
      // reset in place of an ordinary end.
      EXPECT_EQ(co_await readExactly(kept, second.size()), second);
      kept.close();  // the local server closed it: no answer
      if (idempotent) {
        tcp::socket fresh = co_await takeStream(demo.control, control());
        // The repeated request must arrive complete on the new stream, so the gateway still has to
        // hold its bytes after sending them once. The visitor sends nothing again.
        EXPECT_EQ(co_await readExactly(fresh, second.size()), second);
        co_await writeText(fresh, answer);
        EXPECT_EQ(co_await readExactly(user, answer.size()), answer);
      } else {
        // Reading to the end also checks that the gateway closes the visitor's connection after
        // the 502 page; if it stayed open, this read would not return.
        EXPECT_EQ(statusLineOf(co_await readToEnd(user)), "HTTP/1.1 502 Bad Gateway");
      }
      // The next round registers demo again, so this round's control connection is ended first.
      closeQuietly(demo.control);
    }());
  }
}

// In -streams connection a connection's requests to one tunnel share its stream; one for another
// Host gets a stream from that tunnel, and a stream whose client ended it is replaced.
TEST_F(GatewayTest, InConnectionModeEachTunnelOfAConnectionHasItsStream) {
  options.streamPerRequest = false;
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    Registered other = co_await registerWith(control(), "REGISTER other\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    tcp::socket user = co_await dial(publicSide());
    const std::string first = "GET /1 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    const std::string second = "GET /2 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    co_await writeText(user, first);
    tcp::socket demoData = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(demoData, first.size()), first);
    co_await writeText(demoData, answer);
    EXPECT_EQ(co_await readExactly(user, answer.size()), answer);
    co_await writeText(user, second);  // the same stream: no OPEN, the same data connection
    EXPECT_EQ(co_await readExactly(demoData, second.size()), second);
    co_await writeText(demoData, answer);
    EXPECT_EQ(co_await readExactly(user, answer.size()), answer);

    // The Host changes in the middle of a kept connection. The announcement must come on the
    // control connection of other, although the visitor's connection has so far been served by
    // demo.
    const std::string elsewhere = "GET /3 HTTP/1.1\r\nHost: other.localhost\r\n\r\n";
    co_await writeText(user, elsewhere);
    tcp::socket otherData = co_await takeStream(other.control, control());
    EXPECT_EQ(co_await readExactly(otherData, elsewhere.size()), elsewhere);
    EXPECT_EQ(co_await readToEnd(demoData), "");  // demo's stream ended, nothing of /3 on it
    co_await writeText(otherData, answer);
    EXPECT_EQ(co_await readExactly(user, answer.size()), answer);

    otherData.close();  // the client ends that stream (its local server closed, say)
    // Gives the gateway time to notice the close. Without the pause, /4 could still be sent on the
    // ending stream, and the test would run into the retry case instead of a plain replacement.
    co_await pause(std::chrono::milliseconds(20));
    const std::string again = "GET /4 HTTP/1.1\r\nHost: other.localhost\r\n\r\n";
    co_await writeText(user, again);
    tcp::socket fresh = co_await takeStream(other.control, control());
    EXPECT_EQ(co_await readExactly(fresh, again.size()), again);
    co_await writeText(fresh, answer);
    EXPECT_EQ(co_await readExactly(user, answer.size()), answer);
  }());
}

TEST_F(GatewayTest, APublicHalfCloseIsNotPassedOnBeforeTheAnswer) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string request = "GET / HTTP/1.0\r\nHost: demo.localhost\r\n\r\n";
    co_await writeText(user, request);
    // Ends the sending direction alone; the visitor can still read. The gateway therefore sees an
    // end of input while an answer is still owed.
    user.shutdown(tcp::socket::shutdown_send);
    std::smatch id;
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

    // Non-blocking mode makes the read below return at once with the connection's present state,
    // where a blocking read would wait for bytes that are not due.
    data.non_blocking(true);
    char probe = 0;
    asio::error_code ec;
    const size_t n = data.read_some(asio::buffer(&probe, 1), ec);
    // would_block means that the connection is open with nothing to read. Had the visitor's
    // half-close been passed on, the read would report eof with 0 bytes instead.
    EXPECT_EQ(ec, asio::error::would_block) << "read " << n << " bytes, " << ec.message();
    data.non_blocking(false);
    co_await writeText(data, "HTTP/1.0 200 OK\r\n\r\nstill here");
    // The answer has no Content-Length, so closing the data connection is what marks its end for
    // the visitor.
    data.close();
    EXPECT_EQ(co_await readToEnd(user), "HTTP/1.0 200 OK\r\n\r\nstill here");
  }());
}

TEST_F(GatewayTest, TheGatewaysOwnAnswers) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    struct Case {
      std::string request;
      std::string status;
    };
    // The 404 cases are an unregistered name, a missing Host and a registered name under a foreign
    // domain. The 431 case never sends the blank line that ends a head, so the gateway has to
    // answer on size alone. In the last case the control connection stays open, so the 502 has to
    // come from the wait for a data connection running out.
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
      // Cutting the request to 60 characters keeps the 70000-byte header out of a failure message.
      EXPECT_EQ(statusLineOf(answer), c.status) << c.request.substr(0, 60);
    }
  }());
}

TEST_F(GatewayTest, WaitingRequestsGet502AtOnceWhenTheirTunnelCloses) {
  // The wait is made long so that its running out cannot be what produces the 502 in this test.
  options.dataWait = std::chrono::seconds(60);
  start();
  std::string answer;
  const auto began = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    (void)co_await readLineRaw(tunnel.control);
    // The announcement has been read by now, so the request is already waiting on the tunnel.
    // Closing earlier could let the request find no tunnel at all, which is answered with 404.
    tunnel.control.close();
    answer = co_await readToEnd(user);
  }());
  EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));  // not the 60 s
}

TEST_F(DomainTest, HostsUnderTheDomainReachTheirTunnelAndNoOthers) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    EXPECT_EQ(tunnel.answer, "SUCCESS demo\n");
    // Matching has to ignore letter case, a port and the trailing dot of a fully qualified name.
    for (const char* host : {"demo.tunnel.test", "Demo.TUNNEL.test:80", "demo.tunnel.test."}) {
      SCOPED_TRACE(host);
      tcp::socket user = co_await dial(publicSide());
      co_await writeText(user, std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
      const std::string open = co_await readLineRaw(tunnel.control);
      std::smatch id;
      EXPECT_TRUE(std::regex_match(open, id, kStreamId)) << open;
      tcp::socket data = co_await dial(control());
      co_await writeText(data, "DATA " + id[1].str() + "\nHTTP/1.1 204 No Content\r\n\r\n");
      EXPECT_EQ(co_await readLineRaw(data), "GET /x HTTP/1.1\r\n");
      data.close();
      // The status line is 23 characters, and the two line ends make 27. An exact count is read
      // because a 204 does not by itself end a kept-alive connection.
      EXPECT_EQ(co_await readExactly(user, 27), "HTTP/1.1 204 No Content\r\n\r\n");
    }
    // In turn: the default suffix, which a configured domain replaces; the domain followed by more
    // labels; another domain; one label too many before the domain; and a well-formed name that
    // nobody registered.
    for (const char* host : {"demo.localhost", "demo.tunnel.test.example", "demo.other.test",
                             "x.demo.tunnel.test", "nobody.tunnel.test"}) {
      SCOPED_TRACE(host);
      const std::string answer = co_await httpExchange(
          publicSide(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found");
      // The page shows the address pattern with the configured domain. Its angle brackets must be
      // escaped, or a browser would take the placeholder for a tag.
      EXPECT_NE(answer.find("http://&lt;subdomain&gt;.tunnel.test/"), std::string::npos) << answer;
    }
  }());
  // The domain is expected as the last word of the listening line, so the text after the last
  // space is compared.
  EXPECT_EQ(gateway->listeningLine().substr(gateway->listeningLine().rfind(' ') + 1), "tunnel.test");
}

// An absolute-form target names the tunnel itself: the request goes where it says when its Host
// names the same host or none, and a Host that names another gets the 400 page.
TEST_F(GatewayTest, AnAbsoluteTargetRoutesTheRequestAndItsHostMustAgree) {
  struct Case {
    std::string target;
    std::optional<std::string> host;
    std::string status;  // "routed", or the gateway's own status line
  };
  const Case cases[] = {
      {"http://nobody.localhost/x", "demo.localhost", "HTTP/1.1 400 Bad Request"},
      {"http://demo.localhost/x", "nobody.localhost", "HTTP/1.1 400 Bad Request"},
      {"http://demo.localhost:8080/x", "demo.localhost", "HTTP/1.1 400 Bad Request"},
      {"http://demo.localhost/x", "demo.localhost:8080", "HTTP/1.1 400 Bad Request"},
      {"https://demo.localhost/x", "demo.localhost:80", "HTTP/1.1 400 Bad Request"},
      {"http://nobody.localhost/x", std::nullopt, "HTTP/1.1 404 Not Found"},
      {"http://demo.localhost/x", "demo.localhost", "routed"},
      {"http://demo.localhost:8080/x", "demo.localhost:8080", "routed"},
      {"http://DEMO.localhost/x", "demo.LocalHost", "routed"},     // case
      {"http://demo.localhost:80/x", "demo.localhost", "routed"},  // the default port
      {"http://demo.localhost/x", "demo.localhost:80", "routed"},
      {"http://demo.localhost/x", std::nullopt, "routed"},  // no Host: the target says
  };
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.target << " with Host " << c.host.value_or("(none)"));
      const std::string request = "GET " + c.target + " HTTP/1.1\r\n" +
                                  (c.host ? "Host: " + *c.host + "\r\n" : "") + "\r\n";
      tcp::socket user = co_await dial(publicSide());
      co_await writeText(user, request);
      if (c.status != "routed") {
        const std::string answer = co_await readToEnd(user);
        EXPECT_EQ(statusLineOf(answer), c.status);
        if (c.status.ends_with("400 Bad Request")) {
          EXPECT_NE(answer.find("names another host than its Host header"), std::string::npos);
        }
        continue;
      }
      tcp::socket data = co_await takeStream(tunnel.control, control());
      EXPECT_EQ(co_await readExactly(data, request.size()), request);  // passed on as it came
      co_await writeText(data, "HTTP/1.1 204 No Content\r\n\r\n");
      data.close();
      EXPECT_EQ(co_await readExactly(user, 27), "HTTP/1.1 204 No Content\r\n\r\n");
    }
  }());
}

TEST_F(GatewayTest, ASlowHeadGetsThe408PageAtTheDeadline) {
  options.headWait = std::chrono::milliseconds(200);
  start();
  run([&]() -> asio::awaitable<void> {
    // The deadline must also cover a visitor that connects and sends nothing, so the empty string
    // is a case of its own and gets the same page.
    for (const std::string sent : {"GET / HTTP/1.1\r\nHost: demo.loc", ""}) {  // partial; nothing
      SCOPED_TRACE(sent);
      tcp::socket slow = co_await dial(publicSide());
      co_await writeText(slow, sent);
      const std::string answer = co_await readToEnd(slow);
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 408 Request Timeout");
      EXPECT_NE(answer.find("did not arrive in time"), std::string::npos);
    }
  }());
}

// A burst past the bound of waiting requests is queued while the client opens data connections,
// and served in the order it came: each data connection that arrives gives the oldest queued
// request its turn to announce its own stream.
TEST_F(GatewayTest, RequestsPastTheWaitingBoundAreQueuedAndServedInTurn) {
  options.maxWaitingStreams = 1;
  options.dataWait = std::chrono::seconds(5);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    const std::shared_ptr<gateway::Tunnel> record = gateway->registry().activeTunnel("demo");
    const std::string paths[] = {"/a", "/b", "/c"};
    std::vector<tcp::socket> visitors;
    for (size_t i = 0; i < 3; ++i) {
      visitors.push_back(co_await dial(publicSide()));
      co_await writeText(visitors.back(), "GET " + paths[i] +
                                              " HTTP/1.1\r\nHost: demo.localhost\r\n"
                                              "Connection: close\r\n\r\n");
      // The first waits for its data connection, the others queue in the order they came.
      for (int tries = 0; tries < 200 && record->queuedRequests.size() < i; ++tries)
        co_await pause(std::chrono::milliseconds(5));
      EXPECT_EQ(record->queuedRequests.size(), i);
    }
    for (const std::string& path : paths) {
      tcp::socket data = co_await takeStream(tunnel.control, control());
      const std::string line = co_await readLineRaw(data);
      EXPECT_EQ(line, "GET " + path + " HTTP/1.1\r\n");
      for (std::string rest = line; !rest.empty() && rest != "\r\n";)
        rest = co_await readLineRaw(data);
      co_await writeText(data, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                               "\r\n" + path);
      closeQuietly(data);
    }
    for (size_t i = 0; i < 3; ++i) {
      const std::string answer = co_await readToEnd(visitors[i]);
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << paths[i];
      EXPECT_EQ(answer.substr(answer.size() - 2), paths[i]);
    }
  }());
}

// Past the bound of waiting requests a request waits its turn while the client may still open
// data connections; once the client left its streams without one, those past the bound get
// 503, the queued ones as the waiting ones end and later ones at once.
TEST_F(GatewayTest, RequestsPastTheWaitingBoundOfAClientThatOpensNothingGet503) {
  options.maxWaitingStreams = 2;
  options.dataWait = std::chrono::milliseconds(300);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
    const std::string request = "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<tcp::socket> waiting;
      for (int i = 0; i < 2; ++i) {
        waiting.push_back(co_await dial(publicSide()));
        co_await writeText(waiting.back(), request);
        EXPECT_TRUE(std::regex_match(co_await readLineRaw(tunnel.control), kStreamId));
      }
      // The first time it is queued until the waiting ones' data wait ends; then refused at once.
      const std::string over = co_await httpExchange(publicSide(), request);
      EXPECT_EQ(statusLineOf(over), "HTTP/1.1 503 Service Unavailable");
      for (tcp::socket& w : waiting)
        EXPECT_EQ(statusLineOf(co_await readToEnd(w)), "HTTP/1.1 502 Bad Gateway");
    }
    EXPECT_EQ(gateway->registry().activeTunnel("demo")->queuedRequests.size(), 0u);
  }());
}

// Real networks cut heads into segments: a head of many reads is carried whole, in both modes.
TEST_F(GatewayTest, AHeadInPiecesIsCarriedInBothStreamModes) {
  for (const bool perRequest : {true, false}) {
    SCOPED_TRACE(perRequest ? "-streams request" : "-streams connection");
    // The mode is set before start(), so each round gets a gateway of its own in that mode.
    options.streamPerRequest = perRequest;
    start();
    run([&]() -> asio::awaitable<void> {
      Registered tunnel = co_await registerWith(control(), "REGISTER demo\n");
      const std::string request = "GET /big HTTP/1.1\r\nHost: demo.localhost\r\nCookie: c=" +
                                  std::string(20000, 'x') + "\r\n\r\n";
      tcp::socket user = co_await dial(publicSide());
      // The head is 20055 bytes, so this makes 15 writes: 14 of 1400 bytes and a last one of 455,
      // where substr stops at the end of the string.
      for (size_t at = 0; at < request.size(); at += 1400) {
        co_await pause(std::chrono::milliseconds(1));  // each segment a read of its own
        co_await writeText(user, request.substr(at, 1400));
      }
      const std::string open = co_await readLineRaw(tunnel.control);
      std::smatch id;
      EXPECT_TRUE(std::regex_match(open, id, kStreamId)) << open;
      tcp::socket data = co_await dial(control());
      co_await writeText(data, "DATA " + id[1].str() + "\n");
      EXPECT_EQ(co_await readExactly(data, request.size()), request);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      co_await writeText(data, answer);
      data.close();
      EXPECT_EQ(co_await readExactly(user, answer.size()), answer);
    }());
    // Destroys this round's gateway before the next round calls start() again with the other mode.
    gateway.reset();
  }
}

}  // namespace
