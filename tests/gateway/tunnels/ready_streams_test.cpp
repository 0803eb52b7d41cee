// Streams announced ahead of demand, against a scripted client that answers every OPEN line at
// once, as real clients do, and plays the local server on each data connection.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <set>

#include "gateway/gateway_fixture.h"
#include "tunnels/ready_streams.h"
#include "tunnels/registry.h"

namespace {

// What the local server does with a stream's request: the answer to write (then it waits for
// the gateway to end the stream), or nothing to close at once without an answer.
using LocalServer = std::function<std::optional<std::string>(size_t stream, const std::string& head)>;

struct StreamRecord {
  std::string request;  // the head it carried; empty when it ended unused
  bool ended = false;   // the gateway ended it (or the local server closed it)
};

// A tunnel client that opens the data connection of every OPEN line at once, in the order of
// the lines, and serves each with `local`.
struct PromptClient {
  tcp::socket control;
  LocalServer local;
  std::vector<StreamRecord> streams;  // in the order of the OPEN lines
  bool answering = true;  // else it reads OPEN lines and opens nothing, as when its local server is down
  bool holding = false;   // else it keeps the ids of the OPEN lines in `held` and opens them later
  std::vector<std::string> held = {};
  size_t unanswered = 0;
  std::optional<size_t> late = std::nullopt;  // the stream whose data connection comes only after a while
  std::optional<size_t> dripped = std::nullopt;  // the stream whose answer goes a byte per write
  std::optional<size_t> cut = std::nullopt;  // the stream whose local server closes after its answer
  std::optional<size_t> slow = std::nullopt;  // the stream whose local server works a while first
};

// Writes `answer` a byte per write with a pause between, as a slow link may hand it over.
asio::awaitable<void> writeDripped(tcp::socket& data, const std::string& answer) {
  for (char c : answer) {
    co_await writeText(data, std::string(1, c));
    co_await pause(std::chrono::milliseconds(1));
  }
}

asio::awaitable<void> serveStream(std::shared_ptr<PromptClient> client, size_t index,
                                  tcp::socket data) {
  std::string head;
  for (std::string line = co_await readLineRaw(data); !line.empty();
       line = co_await readLineRaw(data)) {
    head += line;
    if (line == "\r\n") break;
  }
  client->streams[index].request = head;
  if (!head.empty() && index == client->slow) co_await pause(std::chrono::milliseconds(200));
  if (!head.empty()) {
    if (std::optional<std::string> answer = client->local(index, head)) {
      if (index == client->dripped) {
        co_await writeDripped(data, *answer);
      } else {
        co_await writeText(data, *answer);
      }
      if (index != client->cut) (void)co_await readToEnd(data);  // until the gateway ends the stream
    }
  }
  closeQuietly(data);
  client->streams[index].ended = true;
}

// As when the connect to the local server was dropped by its full listen queue and retried.
asio::awaitable<void> openLate(std::shared_ptr<PromptClient> client, size_t index,
                               std::string gateway, std::string id) {
  co_await pause(std::chrono::milliseconds(500));
  tcp::socket data = co_await dial(gateway);
  co_await writeText(data, "DATA " + id + "\n");
  co_await serveStream(client, index, std::move(data));
}

asio::awaitable<void> answerOpen(std::shared_ptr<PromptClient> client, std::string gateway,
                                 std::string id) {
  const size_t index = client->streams.size();
  client->streams.push_back({});
  if (index == client->late) {
    asio::co_spawn(client->control.get_executor(), openLate(client, index, gateway, id),
                   asio::detached);
    co_return;
  }
  tcp::socket data = co_await dial(gateway);
  co_await writeText(data, "DATA " + id + "\n");
  asio::co_spawn(data.get_executor(), serveStream(client, index, std::move(data)),
                 asio::detached);
}

asio::awaitable<void> answerOpens(std::shared_ptr<PromptClient> client, std::string gateway) {
  for (;;) {
    const std::string open = co_await readLineRaw(client->control);
    std::smatch id;
    if (!std::regex_match(open, id, kStreamId)) co_return;  // the tunnel ended
    if (!client->answering) {
      ++client->unanswered;
      continue;
    }
    if (client->holding) {
      client->held.push_back(id[1].str());
      continue;
    }
    co_await answerOpen(client, gateway, id[1].str());
  }
}

asio::awaitable<std::shared_ptr<PromptClient>> registerPrompt(std::string gateway,
                                                             LocalServer local) {
  Registered demo = co_await registerWith(gateway, "REGISTER demo\n");
  EXPECT_EQ(demo.answer.rfind("SUCCESS ", 0), 0u) << demo.answer;
  auto client = std::make_shared<PromptClient>(
      PromptClient{std::move(demo.control), std::move(local), {}});
  asio::co_spawn(client->control.get_executor(), answerOpens(client, gateway), asio::detached);
  co_return client;
}

// Answers with the number of the stream that carried the request.
std::optional<std::string> sayWhich(size_t stream, const std::string&) {
  const std::string body = std::to_string(stream);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string answerFrom(size_t stream) { return *sayWhich(stream, ""); }

// Waits (a bounded number of short pauses) until `done` holds; false if it never does.
asio::awaitable<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 200 && !done(); ++i) co_await pause(std::chrono::milliseconds(10));
  co_return done();
}

const std::string kGet = "GET /page HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
const std::string kLastGet = "GET /page HTTP/1.1\r\nHost: demo.localhost\r\nConnection: close\r\n\r\n";

}  // namespace

// After a first request, the next ones find their streams already open, announced before they
// were sent, and take them oldest first; the tunnel's end ends the ready ones.
TEST_F(GatewayTest, RequestsTakeStreamsAnnouncedBeforeThemOldestFirst) {
  options.readyStreams = 4;
  options.readyAge = std::chrono::seconds(10);
  options.dataWait = std::chrono::seconds(5);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, kGet);
    EXPECT_EQ(co_await readExactly(user, answerFrom(0).size()), answerFrom(0));
    // It found none ready: the tunnel keeps its bound of four, announced behind its own, and
    // they come up unused.
    EXPECT_TRUE(co_await eventually([&] { return client->streams.size() == 5; }));
    for (size_t next = 1; next <= 4; ++next) {
      co_await writeText(user, kGet);
      EXPECT_EQ(co_await readExactly(user, answerFrom(next).size()), answerFrom(next));
    }
    for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(client->streams[i].request, kGet) << i;
    co_await pause(std::chrono::milliseconds(100));  // the last replacements' OPEN lines arrive
    const size_t announced = client->streams.size();
    EXPECT_GT(announced, 5u);  // each request took a ready stream and asked for its replacement
    EXPECT_LE(announced, 5u + options.readyStreams);
    closeQuietly(client->control);
    EXPECT_TRUE(co_await eventually([&] {
      for (size_t i = 5; i < announced; ++i)
        if (!client->streams[i].ended) return false;
      return true;
    }));
    for (size_t i = 5; i < announced; ++i) EXPECT_EQ(client->streams[i].request, "") << i;
  }());
}

// A request waits for the oldest ready stream while its data connection is still on its way,
// though a younger one is there: a local server that serves one connection at a time holds the
// oldest one's local connection.
TEST_F(GatewayTest, ARequestWaitsForTheOldestReadyStreamStillOnItsWay) {
  options.readyStreams = 4;
  options.readyAge = std::chrono::seconds(10);
  options.dataWait = std::chrono::seconds(5);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    client->late = 1;
    tcp::socket user = co_await dial(publicSide());
    co_await writeText(user, kGet);
    EXPECT_EQ(co_await readExactly(user, answerFrom(0).size()), answerFrom(0));
    EXPECT_TRUE(co_await eventually([&] { return client->streams.size() == 5; }));
    co_await pause(std::chrono::milliseconds(50));  // streams 2 to 4 are there, stream 1 is not
    EXPECT_EQ(client->streams[1].request, "");
    co_await writeText(user, kGet);
    EXPECT_EQ(co_await readExactly(user, answerFrom(1).size()), answerFrom(1));
    co_await writeText(user, kGet);
    EXPECT_EQ(co_await readExactly(user, answerFrom(2).size()), answerFrom(2));
    EXPECT_EQ(client->streams[2].request, kGet);
  }());
}

// Ready streams that wait their age unused are ended without a byte, and a tunnel that nobody
// visits then gets no more; its next request still gets its answer.
TEST_F(GatewayTest, UnusedReadyStreamsRetireAndAnIdleTunnelGetsNoMore) {
  options.readyStreams = 4;
  options.readyAge = std::chrono::milliseconds(200);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    EXPECT_EQ(co_await httpExchange(publicSide(), kLastGet), answerFrom(0));
    EXPECT_TRUE(co_await eventually([&] { return client->streams.size() == 5; }));
    EXPECT_TRUE(co_await eventually([&] {
      for (size_t i = 1; i < 5; ++i)
        if (!client->streams[i].ended) return false;
      return true;
    }));
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(client->streams[i].request, "") << i;
    co_await pause(std::chrono::milliseconds(600));  // three ages: nothing new is announced
    EXPECT_EQ(client->streams.size(), 5u);
    EXPECT_EQ(co_await httpExchange(publicSide(), kLastGet), answerFrom(5));  // announced for it
  }());
}

// A request on a ready stream whose local connection turns out stale is carried again on the
// oldest ready stream, when it provably never reached the local server: the end, or a 408, came
// back at once, and its method may be repeated. Otherwise the visitor gets what the local server
// did, also when its answer comes a byte at a time, or is cut inside its status line, or when
// the end or the 408 came after the local server had worked on the request a while.
TEST_F(GatewayTest, ARequestOnAStaleReadyStreamIsRetriedOnlyWhereSafe) {
  struct Case {
    const char* what;
    std::string request;
    std::optional<std::string> staleAnswer;  // what the stale stream does: answer or close
    bool retried;
    bool dripped = false;  // the stale stream's answer comes a byte per write
    bool cut = false;      // the stale stream's local server closes after that answer
    bool slow = false;     // the stale stream's local server works on the request a while first
  };
  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /form HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 5\r\n\r\nhello";
  const std::string put = "PUT /form HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 5\r\n\r\nhello";
  const Case cases[] = {
      {"408 to a GET", kGet, timeout, true},
      {"408 to a PUT", put, timeout, true},
      {"408 to a POST", post, timeout, false},
      {"closed under a GET", kGet, std::nullopt, true},
      {"closed under a POST", post, std::nullopt, false},
      {"a real answer", kGet, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"408 to a GET, dripped", kGet, timeout, true, true},
      {"a real answer, dripped", kGet, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
       true},
      {"a 4xx that starts like a 408, dripped", kGet,
       "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\nno", false, true},
      {"cut inside the status line", kGet, "HTTP/1.1 20", false, true, true},
      {"closed under a GET after a while", kGet, std::nullopt, false, false, false, true},
      {"408 to a GET after a while", kGet, timeout, false, false, false, true},
  };
  options.readyStreams = 2;
  options.readyAge = std::chrono::seconds(10);
  options.dataWait = std::chrono::seconds(5);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      std::optional<size_t> stale;  // the ready stream that the request under test takes
      auto client = co_await registerPrompt(control(), [&](size_t stream, const std::string& head) {
        if (stream == stale) return c.staleAnswer;
        return sayWhich(stream, head);
      });
      if (c.dripped) client->dripped = 1;
      if (c.cut) client->cut = 1;
      if (c.slow) client->slow = 1;
      tcp::socket user = co_await dial(publicSide());
      co_await writeText(user, kGet);
      EXPECT_EQ(co_await readExactly(user, answerFrom(0).size()), answerFrom(0));
      EXPECT_TRUE(co_await eventually([&] { return client->streams.size() == 3; }));
      stale = 1;
      co_await writeText(user, c.request);
      std::string answer;  // (g++ 12 mangles co_await inside a conditional expression)
      if (c.retried) {
        answer = co_await readExactly(user, answerFrom(2).size());
      } else if (c.staleAnswer && !c.cut) {
        answer = co_await readExactly(user, c.staleAnswer->size());
      } else {
        answer = co_await readToEnd(user);
      }
      const std::string head = c.request.substr(0, c.request.find("\r\n\r\n") + 4);
      EXPECT_EQ(client->streams[1].request, head);
      if (c.retried) {
        EXPECT_EQ(answer, answerFrom(2));  // the oldest ready stream, not a new one behind it
        EXPECT_EQ(client->streams[2].request, head);
      } else if (c.cut || !c.staleAnswer) {
        // No answer, or half a status line, is nothing to pass on: the gateway says so.
        EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 502 Bad Gateway");
      } else {
        EXPECT_EQ(answer, *c.staleAnswer);
      }
      co_await pause(std::chrono::milliseconds(50));
      for (size_t i = 2; i < client->streams.size(); ++i) {  // it ran once, on one stream
        if (!c.retried || i != 2) {
          EXPECT_EQ(client->streams[i].request, "") << i;
        }
      }
      closeQuietly(client->control);
      EXPECT_TRUE(co_await eventually([&] { return gateway->registry().tunnelCount() == 0; }));
    }());
  }
}

// A client that opens no data connections (its local server is down, and it logs every OPEN
// line) gets no ready streams after its first failed request, and gets them again once a
// request of its tunnel is served.
TEST_F(GatewayTest, ATunnelWhoseClientOpensNoStreamsGetsNoReadyOnes) {
  options.readyStreams = 4;
  options.readyAge = std::chrono::seconds(10);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    client->answering = false;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(statusLineOf(co_await httpExchange(publicSide(), kLastGet)), "HTTP/1.1 502 Bad Gateway");
    co_await pause(std::chrono::milliseconds(50));
    EXPECT_EQ(client->unanswered, 3u + 4u);  // each request's own, and four ready ones at first
    client->answering = true;
    EXPECT_EQ(co_await httpExchange(publicSide(), kLastGet), answerFrom(0));
    EXPECT_EQ(co_await httpExchange(publicSide(), kLastGet), answerFrom(1));  // ready again
  }());
}

// A tunnel keeps what a burst taught it: after the burst's streams retired unused, one request
// finds none ready, and the tunnel announces about as many as the burst had again, a few at a
// time as their data connections arrive, within its bound.
TEST_F(GatewayTest, AfterABurstATunnelKeepsWhatItLearnedForItsNextVisit) {
  options.readyStreams = 16;
  options.readyAge = std::chrono::milliseconds(200);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    std::vector<tcp::socket> users;
    for (int i = 0; i < 8; ++i) {  // at once: most find none ready, and the tunnel keeps more
      users.push_back(co_await dial(publicSide()));
      co_await writeText(users.back(), kLastGet);
    }
    for (tcp::socket& user : users)
      EXPECT_EQ(statusLineOf(co_await readToEnd(user)), "HTTP/1.1 200 OK");
    const std::shared_ptr<gateway::Tunnel> tunnel = gateway->registry().activeTunnel("demo");
    EXPECT_TRUE(co_await eventually([&] { return tunnel->ready.streams.empty(); }));
    const size_t learned = tunnel->ready.target;
    EXPECT_GT(learned, 8u);  // each sweep that retires some lowers it by one
    const size_t before = client->streams.size();
    EXPECT_EQ(statusLineOf(co_await httpExchange(publicSide(), kLastGet)), "HTTP/1.1 200 OK");
    EXPECT_TRUE(co_await eventually([&] { return tunnel->ready.streams.size() >= learned; }));
    co_await pause(std::chrono::milliseconds(50));
    EXPECT_LE(client->streams.size(), before + 1 + options.readyStreams);
  }());
}

// A burst past the bound of waiting requests, on a tunnel whose streams become ready while it
// queues: a queued request that finds a ready stream paired waits for nothing, and hands its
// turn on, so that the whole burst is served and none waits out the data wait for a 503.
TEST_F(GatewayTest, AQueuedRequestThatFindsAReadyStreamHandsItsTurnOn) {
  options.readyStreams = 4;
  options.readyAge = std::chrono::seconds(10);
  options.maxWaitingStreams = 1;
  options.dataWait = std::chrono::seconds(3);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    client->late = 0;  // the first request's own stream: the others queue behind it
    std::vector<tcp::socket> users;
    for (int i = 0; i < 5; ++i) {
      users.push_back(co_await dial(publicSide()));
      co_await writeText(users.back(), kLastGet);
    }
    const std::shared_ptr<gateway::Tunnel> tunnel = gateway->registry().activeTunnel("demo");
    EXPECT_TRUE(co_await eventually([&] { return tunnel->queuedRequests.size() == 4; }));
    for (tcp::socket& user : users)
      EXPECT_EQ(statusLineOf(co_await readToEnd(user)), "HTTP/1.1 200 OK");
  }());
}

// A page's burst to a cold tunnel: only a window of its streams goes on its way at once, ready
// ones and the requests' own alike, since the client connects to its local server for each at
// once (a short listen queue drops the rest, and each dropped connect waits a second); the rest
// of the burst waits its turn and follows as the streams arrive, and every request is answered.
TEST_F(GatewayTest, ABurstToAColdTunnelSendsAWindowOfOpenLinesAtATime) {
  options.dataWait = std::chrono::seconds(5);
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    client->holding = true;
    const std::shared_ptr<gateway::Tunnel> tunnel = gateway->registry().activeTunnel("demo");
    constexpr size_t kBurst = 20;
    std::vector<tcp::socket> users;
    for (size_t i = 0; i < kBurst; ++i) {
      users.push_back(co_await dial(publicSide()));
      co_await writeText(users.back(), kLastGet);
    }
    // The first request's own stream and four ready ones; the other requests take those four
    // or queue.
    EXPECT_TRUE(co_await eventually([&] { return tunnel->queuedRequests.size() == kBurst - 5; }));
    co_await pause(std::chrono::milliseconds(50));  // any further OPEN line would be here by now
    EXPECT_EQ(client->held.size(), 5u);
    client->holding = false;
    const std::vector<std::string> held = std::move(client->held);
    for (const std::string& id : held) co_await answerOpen(client, control(), id);
    std::set<std::string> bodies;
    for (tcp::socket& user : users) {
      const std::string answer = co_await readToEnd(user);
      EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
      bodies.insert(answer.substr(answer.find("\r\n\r\n") + 4));
    }
    EXPECT_EQ(bodies.size(), kBurst);  // each on a stream of its own
    EXPECT_LE(client->streams.size(), kBurst + options.readyStreams);
  }());
}

// Requests queued behind the window of a tunnel whose client ends are answered at once, not
// after the data wait.
TEST_F(GatewayTest, TheQueuedRequestsOfATunnelThatEndsAreAnsweredAtOnce) {
  options.dataWait = std::chrono::seconds(60);  // past the test's own limit
  start();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await registerPrompt(control(), sayWhich);
    client->holding = true;
    const std::shared_ptr<gateway::Tunnel> tunnel = gateway->registry().activeTunnel("demo");
    std::vector<tcp::socket> users;
    for (size_t i = 0; i < 10; ++i) {
      users.push_back(co_await dial(publicSide()));
      co_await writeText(users.back(), kLastGet);
    }
    EXPECT_TRUE(co_await eventually([&] { return tunnel->queuedRequests.size() == 5; }));
    closeQuietly(client->control);
    std::multiset<std::string> statuses;
    for (tcp::socket& user : users) statuses.insert(statusLineOf(co_await readToEnd(user)));
    // The ones on their way learn that no data will come, the queued ones are refused.
    EXPECT_EQ(statuses.count("HTTP/1.1 502 Bad Gateway"), 5u);
    EXPECT_EQ(statuses.count("HTTP/1.1 503 Service Unavailable"), 5u);
  }());
}

// A ready stream whose data connection another node passes on is taken from the announced
// streams before it is paired, while the acceptance goes back: the requests that wait are
// counted all the same, and never wrap round to "too many" (a 503 for every request).
TEST(ReadyStreamCount, AReadyStreamBeingPairedIsNoWaitingRequest) {
  asio::io_context ctx;  // never run: the control lines stay queued
  gateway::Registry registry;
  auto ready = std::make_shared<gateway::ReadyStreams>(registry, gateway::ReadyRules{});
  auto tunnel = std::make_shared<gateway::Tunnel>(tcp::socket(ctx));
  ASSERT_FALSE(registry.reserve(tunnel, "alpha").has_value());
  registry.activate(tunnel);
  ready->refill(tunnel, true);
  ASSERT_EQ(tunnel->ready.streams.size(), 5u);
  std::shared_ptr<gateway::PendingStream> request = registry.openStream(tunnel, ctx.get_executor());
  EXPECT_EQ(ready->waitingRequests(*tunnel), 1u);
  // As the node link does with a data connection passed on: claimed, not paired yet.
  ASSERT_TRUE(registry.claimStream(tunnel->ready.streams.front().stream->id));
  EXPECT_EQ(ready->waitingRequests(*tunnel), 1u);
  ASSERT_TRUE(registry.claimStream(request->id));
  EXPECT_EQ(ready->waitingRequests(*tunnel), 0u);
  EXPECT_EQ(ready->unpaired(*tunnel), 5u);
}
