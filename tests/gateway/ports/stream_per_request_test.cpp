// The public side with one stream per HTTP request: each request on a kept-alive connection is
// announced, carried and ended on its own, as its framing says.
#include "gateway/gateway_fixture.h"

using namespace gateway;

namespace {

TEST_F(GatewayTest, EachRequestOnAConnectionIsAStreamOfItsOwn) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    Registered other = co_await registerWith(control(), "REGISTER other\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string first =
        "POST /1 HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 5\r\n\r\nhello";
    const std::string second = "GET /2 HTTP/1.1\r\nHost: other.localhost\r\n\r\n";
    const std::string third = "GET /3 HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n";
    co_await writeText(user, first + second + third);  // pipelined

    tcp::socket data1 = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data1, first.size()), first);
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n";
    co_await writeText(data1, chunked);
    co_await writeText(data1, "0\r\n\r\n");
    // The answer's end ends the stream: the gateway closes its data connection, and never sent
    // the next request on it.
    EXPECT_EQ(co_await readToEnd(data1), "");
    EXPECT_EQ(co_await readExactly(user, chunked.size() + 5), chunked + "0\r\n\r\n");

    // The next request goes to the tunnel that its own Host names.
    tcp::socket data2 = co_await takeStream(other.control, control());
    EXPECT_EQ(co_await readExactly(data2, second.size()), second);
    co_await writeText(data2, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(co_await readToEnd(data2), "");
    EXPECT_EQ(co_await readExactly(user, 27), "HTTP/1.1 204 No Content\r\n\r\n");

    const std::string rest = co_await readToEnd(user);
    EXPECT_EQ(statusLineOf(rest), "HTTP/1.1 404 Not Found");
  }());
}

TEST_F(GatewayTest, ARequestHiddenInABodyIsPartOfThatOneStream) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    const std::string request = "POST / HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: " +
                                std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
    co_await writeText(user, request);
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, request.size()), request);
    co_await writeText(data, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(co_await readToEnd(user),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Had the hidden request been taken for a second one, it would be announced before this.
    tcp::socket next = co_await dial(publicSide());
    co_await writeText(next, "GET /after HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    tcp::socket after = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readLineRaw(after), "GET /after HTTP/1.1\r\n");
  }());
}

// Bytes that show a lost, doubled or swapped piece.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

asio::awaitable<void> writeLater(tcp::socket& socket, std::string bytes) {
  co_await writeText(socket, std::move(bytes));
}

// Bodies with a Content-Length go on without the parser (and through splice where there is
// one): they must still end exactly where their length says, in both directions.
TEST_F(GatewayTest, CountedBodiesPassWholeAndNothingBeyondThem) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    for (const size_t size : {size_t{1}, size_t{300}, size_t{70000}, size_t{(3 << 20) + 5}}) {
      SCOPED_TRACE(testing::Message() << size << "-byte bodies");
      tcp::socket user = co_await dial(publicSide());
      const std::string head = "POST /up HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: " +
                               std::to_string(size) + "\r\n\r\n";
      const std::string body = pattern(size);
      const std::string next = "GET /next HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
      co_await writeText(user, head);
      // The body comes after the head, with the next request right behind it.
      asio::co_spawn(user.get_executor(), writeLater(user, body + next), asio::detached);
      tcp::socket data = co_await takeStream(demo.control, control());
      EXPECT_TRUE(co_await readExactly(data, head.size() + size) == head + body);

      const std::string answerHead =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      co_await writeText(data, answerHead);
      asio::co_spawn(data.get_executor(), writeLater(data, body + "not part of the answer"),
                     asio::detached);
      EXPECT_TRUE(co_await readExactly(user, answerHead.size() + size) == answerHead + body);
      // The stream ended at the answer's length: its data connection carried no more of the
      // visitor's bytes, and the next request is a stream of its own.
      EXPECT_EQ(co_await readToEnd(data), "");
      tcp::socket nextData = co_await takeStream(demo.control, control());
      EXPECT_EQ(co_await readExactly(nextData, next.size()), next);
      co_await writeText(nextData, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(co_await readToEnd(user), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
  }());
}

TEST_F(GatewayTest, AmbiguousFramingIsRefusedBeforeAnyStream) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    const std::string answer = co_await httpExchange(
        publicSide(),
        "POST / HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 4\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 400 Bad Request");
    // The tunnel heard of no stream: the next announcement is the next request's.
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET /next HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readLineRaw(data), "GET /next HTTP/1.1\r\n");
  }());
}

TEST_F(GatewayTest, InterimAnswersPassAndTheBodyFollowsThem) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string head = "PUT /up HTTP/1.1\r\nHost: demo.localhost\r\nExpect: 100-continue\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    co_await writeText(user, head);
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, head.size()), head);
    co_await writeText(data, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(co_await readExactly(user, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    co_await writeText(user, "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(co_await readExactly(data, 13), "3\r\nabc\r\n0\r\n\r\n");
    co_await writeText(data, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(co_await readExactly(user, 43), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(co_await readToEnd(data), "");
  }());
}

TEST_F(GatewayTest, AnAnswerWithoutLengthEndsTheConnectionAfterIt) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, "GET /events HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    tcp::socket data = co_await takeStream(demo.control, control());
    (void)co_await readLineRaw(data);
    co_await writeText(data, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    co_await writeText(data, "data: 1\n\n");
    // Each piece reaches the visitor as it comes, not at the end.
    EXPECT_EQ(co_await readExactly(user, 61),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
    data.close();
    EXPECT_EQ(co_await readToEnd(user), "");
  }());
}

TEST_F(GatewayTest, SwitchingProtocolsRelaysTheRestRawBothWays) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string head = "GET /ws HTTP/1.1\r\nHost: demo.localhost\r\nConnection: Upgrade\r\n"
                             "Upgrade: websocket\r\n\r\n";
    co_await writeText(user, head + "early");
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, head.size()), head);
    const std::string switched =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    co_await writeText(data, switched + "GET / HTTP/1.1\r\n\r\n");  // no HTTP any more
    EXPECT_EQ(co_await readExactly(user, switched.size() + 18), switched + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await readExactly(data, 5), "early");
    co_await writeText(user, "POST / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await readExactly(data, 19), "POST / HTTP/1.1\r\n\r\n");
    data.close();
    EXPECT_EQ(co_await readToEnd(user), "");
  }());
}

// What ends a read that gets no more bytes: an end, a reset, or another error.
asio::awaitable<asio::error_code> endOfReading(tcp::socket& socket) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return ec;
  }
}

// A visitor that goes before its counted body is whole: the tunnel's stream is reset, so that
// the client drops its local connection at once instead of waiting on half a request.
TEST_F(GatewayTest, ACutOffBodyResetsItsStream) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string part = "POST /up HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 100\r\n\r\nten bytes!";
    co_await writeText(user, part);
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, part.size()), part);
    user.close();
    EXPECT_EQ(co_await endOfReading(data), asio::error::connection_reset);
  }());
}

// A 101 to a request that asked for no switch is no switch: nothing the visitor sends after it
// reaches the tunnel, and the connection ends.
TEST_F(GatewayTest, ASwitchNobodyAskedForEndsTheConnection) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string head = "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    co_await writeText(user, head + "GET /next HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, head.size()), head);
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n";
    co_await writeText(data, switched + "raw bytes");
    EXPECT_EQ(co_await readToEnd(data), "");
    EXPECT_EQ(co_await readToEnd(user), switched);
  }());
}

// An answer to CONNECT that refuses it has a body like any other answer, and the connection
// goes on with the next request.
TEST_F(GatewayTest, ARefusedConnectIsAnAnswerLikeAnyOther) {
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string connect = "CONNECT demo.localhost:443 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    co_await writeText(user, connect);
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, connect.size()), connect);
    const std::string refused =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nno!\r\n";
    co_await writeText(data, refused);
    EXPECT_EQ(co_await readExactly(user, refused.size()), refused);
    EXPECT_EQ(co_await readToEnd(data), "");
    co_await writeText(user, "GET /next HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    tcp::socket next = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readLineRaw(next), "GET /next HTTP/1.1\r\n");
  }());
}

// A request body that stops moving ends its stream with a reset; one that keeps moving, however
// slowly, is carried whole.
TEST_F(GatewayTest, ABodyThatStopsMovingEndsItsStream) {
  options.bodyIdle = std::chrono::milliseconds(300);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    const std::string head = "POST /up HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 100\r\n\r\n";

    tcp::socket stalled = co_await dial(publicSide());
    co_await writeText(stalled, head + "ten bytes!");
    tcp::socket stalledData = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(stalledData, head.size() + 10), head + "ten bytes!");
    EXPECT_EQ(co_await endOfReading(stalledData), asio::error::connection_reset);
    EXPECT_EQ(co_await readToEnd(stalled), "");  // and the visitor's connection ends

    tcp::socket slow = co_await dial(publicSide());
    co_await writeText(slow, head);
    tcp::socket slowData = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(slowData, head.size()), head);
    for (int i = 0; i < 10; ++i) {  // 1 s in all, each piece well within the bound
      co_await pause(std::chrono::milliseconds(100));
      co_await writeText(slow, "0123456789");
    }
    std::string body;
    for (int i = 0; i < 10; ++i) body += "0123456789";
    EXPECT_EQ(co_await readExactly(slowData, 100), body);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await writeText(slowData, answer);
    EXPECT_EQ(co_await readExactly(slow, answer.size()), answer);
  }());
}

// A raw relay (here after a switch to WebSocket) that moves no byte either way is ended: the
// tunnel's side with a reset, the visitor's connection after what it was sent.
TEST_F(GatewayTest, AnIdleRawRelayIsEnded) {
  options.relayIdle = std::chrono::milliseconds(200);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered demo = co_await registerWith(control(), "REGISTER demo\n");
    tcp::socket user = co_await dial(publicSide());
    const std::string request = "GET /ws HTTP/1.1\r\nHost: demo.localhost\r\nConnection: Upgrade\r\n"
                                "Upgrade: websocket\r\n\r\n";
    co_await writeText(user, request);
    tcp::socket data = co_await takeStream(demo.control, control());
    EXPECT_EQ(co_await readExactly(data, request.size()), request);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhi";
    co_await writeText(data, answer);
    EXPECT_EQ(co_await endOfReading(data), asio::error::connection_reset);
    EXPECT_EQ(co_await readToEnd(user), answer);
  }());
}

}  // namespace
