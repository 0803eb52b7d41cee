// The health answer that a front checks: each state of the gateway with its status and reason,
// the paths the health and admin listeners answer, and a node of a cluster on a scripted store
// seen from its health listener as it waits for its first lease, serves, is fenced and stops.
#include <functional>

#include "core/readiness.h"
#include "gateway/gateway_fixture.h"
#include "gateway/store/scripted_store.h"
#include "cluster/cluster.h"
#include "command_line.h"
#include "ports/admin_port.h"
#include "ports/services.h"
#include "store/base64.h"

using namespace gateway;
using namespace std::chrono_literals;

namespace {

// What one connection to serveAdminConnection gets for `request`, written in two pieces cut at
// `cut`, as a network may deliver it.
std::string askedOf(const AdminPortServices& services, const std::string& request, size_t cut) {
  // A context, listener and connection are made for this one call, so nothing carries over from
  // one request to the next.
  asio::io_context context{1};
  tcp::acceptor listener = listenLoopback(context);
  auto shared = std::make_shared<const AdminPortServices>(services);
  return runToCompletion(context, [&]() -> asio::awaitable<std::string> {
    tcp::socket asking = co_await dial(addressOf(listener));
    // The system completes the dial from the listener's backlog before anyone accepts, which is
    // why one coroutine can dial first and accept after.
    std::optional<tcp::socket> served = co_await acceptOne(listener);
    EXPECT_TRUE(served.has_value());
    asio::co_spawn(context,
                   serveAdminConnection(shared, std::move(*served), tcp::endpoint(), nullptr),
                   asio::detached);
    // A cut of 0 or of the whole size leaves one piece empty; a cut past the size would make
    // substr throw.
    co_await writeText(asking, request.substr(0, cut));
    co_await writeText(asking, request.substr(cut));
    // This read returns once the serving side closes, so the caller gets the whole answer, and a
    // connection kept open after its answer would hold the test here.
    co_return co_await readToEnd(asking);
  }());
}

// Takes what follows the first blank line: in "HTTP/1.1 200 OK\r\n\r\nready\n" that line is found
// at 15 and the body starts at 19. An answer without a blank line gives "", the same as an empty
// body.
std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The readiness is captured by value because the callback is called after this function has
// returned. showsMetrics is what makes the services those of the admin listener rather than of the
// health listener.
AdminPortServices servicesSaying(Readiness readiness, bool showsMetrics) {
  auto settings = std::make_shared<Settings>();
  settings->headWait = 2s;
  return AdminPortServices{settings, std::make_shared<Telemetry>(),
                           [readiness] { return readiness; }, showsMetrics};
}

TEST(HealthAnswer, EachStateHasItsStatusAndItsReason) {
  struct Case {
    Readiness readiness;
    std::string status, body;
  };
  const Case cases[] = {
      {Readiness::kReady, "HTTP/1.1 200 OK", "ready\n"},
      {Readiness::kNotStarted, "HTTP/1.1 503 Service Unavailable",
       "not started: the node has not yet asked its cluster's store for a lease\n"},
      {Readiness::kNoLease, "HTTP/1.1 503 Service Unavailable",
       "no lease: the node has not yet got a lease from its cluster's store\n"},
      {Readiness::kFenced, "HTTP/1.1 503 Service Unavailable",
       "fenced: the node lost its lease and ended its tunnels; it asks its cluster's store for a "
       "new one\n"},
      {Readiness::kStopping, "HTTP/1.1 503 Service Unavailable", "stopping\n"},
  };
  // HAProxy's check as the README configures it, and curl's.
  const std::string requests[] = {"GET /health HTTP/1.1\r\nhost: g1\r\n\r\n",
                                  "GET /health HTTP/1.0\r\n\r\n"};
  for (const Case& c : cases) {
    for (const std::string& request : requests) {
      // Steps of 5 cut the 34-byte request at 0, 5 and so on to 30, just before its closing blank
      // line, and the 24-byte one at 0 to 20. That is 12 exchanges for each state.
      for (size_t cut = 0; cut <= request.size(); cut += 5) {
        SCOPED_TRACE(c.body + request + std::to_string(cut));
        const std::string answer = askedOf(servicesSaying(c.readiness, false), request, cut);
        EXPECT_EQ(statusLineOf(answer), c.status);
        EXPECT_EQ(bodyOf(answer), c.body);
        // The line breaks on both sides make the whole header line match: for "ready\n" the length
        // must be 6, and 60 would not pass.
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
      }
    }
  }
}

TEST(HealthAnswer, TheHealthListenerServesHealthAloneAndTheAdminListenerBoth) {
  struct Case {
    bool admin;  // else the health listener
    std::string request, status;
  };
  // The path must match exactly once its query is set aside, so /health/ and /healthz are not
  // found. Another method on /health is told 405 instead of 404.
  const Case cases[] = {
      {false, "GET /health?from=haproxy HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {false, "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {false, "GET /health/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {false, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {false, "OPTIONS /health HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {false, "POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {true, "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {true, "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {true, "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer =
        askedOf(servicesSaying(Readiness::kReady, c.admin), c.request, c.request.size() / 2);
    EXPECT_EQ(statusLineOf(answer), c.status);
    // The text names the paths of the listener that was asked, so it shows which of the two
    // answered.
    if (c.status == "HTTP/1.1 404 Not Found") {
      EXPECT_EQ(bodyOf(answer), c.admin ? "Only /metrics and /health are served here.\n"
                                        : "Only /health is served here.\n");
    }
    if (c.status == "HTTP/1.1 405 Method Not Allowed") {
      EXPECT_EQ(bodyOf(answer), "/health takes GET only.\n");
      EXPECT_NE(answer.find("\r\nAllow: GET\r\n"), std::string::npos);
    }
  }
}

// A node on a scripted store whose every call fails while `failing`, as a member without a
// leader does, and that grants and renews leases otherwise.
const std::string kNodeKey = "/ombrelian-gateway/nodes/g1";

// Members are built in the order they are declared: the listener needs the fixture's context, and
// the store needs the listener. The store's answers read `failing` at each call, so a test that
// flips it changes what the node's next call gets.
struct HealthOfANode : GatewayTest {
  tcp::acceptor storeListener = listenLoopback(context);
  ScriptedStore store{storeListener};
  bool failing = true;

  HealthOfANode() {
    store.answer = [this](const std::string& path, const std::string& request) -> std::string {
      // The failure is a whole HTTP response with a status of its own, while the answers below are
      // bare JSON bodies.
      if (failing) {
        const std::string body = "{\"error\":\"etcdserver: no leader\",\"code\":14}";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      // Lease 77 must stay the same in the grant, the renewals and the node's key below, since the
      // node checks that key. The numbers are strings because etcd's JSON writes 64-bit integers
      // that way.
      if (path == "/v3/lease/grant") return "{\"ID\":\"77\",\"TTL\":\"3\"}";
      if (path == "/v3/lease/keepalive") return "{\"result\":{\"ID\":\"77\",\"TTL\":\"3\"}}";
      // The node's own key, created as the node announces itself and read back when the node
      // checks it.
      if (path == "/v3/kv/txn") return "{\"header\":{\"revision\":\"10\"},\"succeeded\":true}";
      // etcd's JSON carries keys in base64, so the request is searched for the encoded key.
      if (path == "/v3/kv/range" && request.find(base64Encode(kNodeKey)) != std::string::npos)
        return oneKeyAnswer(kNodeKey, "127.0.0.1:1", 77);
      // Other calls, such as reads of other keys, get a revision and no entries.
      return "{\"header\":{\"revision\":\"10\"}}";
    };
    // The one scripted watch says that it was created and reports no change.
    store.watches = {{"{\"result\":{\"header\":{\"revision\":\"10\"},\"created\":true}}\n"}};
    asio::co_spawn(context, store.run(), asio::detached);
    options.healthAddress = "127.0.0.1:0";
    options.cluster.etcdEndpoints = {addressOf(storeListener)};
    options.cluster.nodeName = "g1";
    options.cluster.nodeAddress = "127.0.0.1:1";
    options.cluster.nodeListen = "127.0.0.1:0";
    options.cluster.nodeSecret = std::string(32, 's');
    options.cluster.leaseTtl = 3s;  // fenced 2 s after its last renewal
  }
  // The port was asked for as 0, so the real one is known only once the gateway listens: call this
  // after start().
  std::string health() const { return "127.0.0.1:" + std::to_string(gateway->healthPort()); }

  // The health answer's body once it says `wanted`, or the last one after 5 s.
  asio::awaitable<std::string> healthOnce(std::string wanted) {
    std::string body;
    asio::steady_timer pause(context);
    // 250 tries with pauses of 20 ms make up the 5 s; the time of the exchanges comes on top.
    for (int i = 0; i < 250; ++i) {
      const std::string answer =
          co_await httpExchange(health(), "GET /health HTTP/1.1\r\nHost: g1\r\n\r\n");
      // "HTTP/1.1 " is 9 characters long, so the 3 behind it are the status: "HTTP/1.1 200 OK"
      // with the body "ready\n" becomes "200 ready\n".
      body = statusLineOf(answer).substr(9, 3) + " " + bodyOf(answer);
      if (body == wanted) break;
      pause.expires_after(20ms);
      (void)co_await pause.async_wait(kNoThrow);
    }
    co_return body;
  }
};

TEST_F(HealthOfANode, ItsHealthFollowsItsLease) {
  start();
  const std::string line = gateway->listeningLine();
  EXPECT_NE(line.find(" health 127.0.0.1:" + std::to_string(gateway->healthPort())),
            std::string::npos)
      << line;
  // The answers are gathered and compared at the end, so a failure shows the whole sequence of
  // states.
  std::vector<std::string> seen;
  run([&]() -> asio::awaitable<void> {
    seen.push_back(co_await healthOnce(
        "503 no lease: the node has not yet got a lease from its cluster's store\n"));
    failing = false;
    seen.push_back(co_await healthOnce("200 ready\n"));
    failing = true;  // its renewals fail from here on
    // The fence comes 2 s after the last renewal, well within the 5 s that healthOnce keeps
    // asking.
    seen.push_back(co_await healthOnce(
        "503 fenced: the node lost its lease and ended its tunnels; it asks its cluster's store "
        "for a new one\n"));
    // The cluster is stopped before the gateway, so that the health listener is still there to say
    // "stopping".
    co_await gateway->cluster()->stop();
    seen.push_back(co_await healthOnce("503 stopping\n"));
    gateway->stop();
    store.closeAll();
    storeListener.close();
  }());
  const std::vector<std::string> expected = {
      "503 no lease: the node has not yet got a lease from its cluster's store\n",
      "200 ready\n",
      "503 fenced: the node lost its lease and ended its tunnels; it asks its cluster's store for "
      "a new one\n",
      "503 stopping\n"};
  EXPECT_EQ(seen, expected);
  // The store went on failing after the fence, yet one lost lease counts as one fencing.
  EXPECT_EQ(gateway->cluster()->counters.fencings, 1u);
}

// No cluster is configured here, so there is no lease to wait for and the gateway is ready as soon
// as it listens.
TEST_F(GatewayTest, AGatewayOfItsOwnIsReadyWhileItListensAndHasNoHealthListenerUnlessAsked) {
  start();
  // With no health address set, the port reads -1.
  EXPECT_EQ(gateway->healthPort(), -1);
  EXPECT_EQ(gateway->listeningLine().find("health"), std::string::npos);
  gateway->stop();
  options.healthAddress = "127.0.0.1:0";
  start();
  std::string answer;
  run([&]() -> asio::awaitable<void> {
    answer = co_await httpExchange("127.0.0.1:" + std::to_string(gateway->healthPort()),
                                   "GET /health HTTP/1.1\r\n\r\n");
  }());
  EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(answer), "ready\n");
}

TEST(HealthAddress, TheCommandLineTakesAnyAddressAndIsOffByDefault) {
  const Result<Settings> defaults = settingsFrom(gatewayFlags().parse({}), 1024);
  // ASSERT leaves the test here on an error, before value() is asked of a result that has none.
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().healthAddress, "");
  // The front is on another host: unlike -admin, any address of this one will do.
  const Result<Settings> open =
      settingsFrom(gatewayFlags().parse({"-health", "0.0.0.0:8083"}), 1024);
  ASSERT_TRUE(open.ok()) << open.error().text;
  EXPECT_EQ(open.value().healthAddress, "0.0.0.0:8083");
}

}  // namespace
