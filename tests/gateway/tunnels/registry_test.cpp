// Names that stay with their token (reserved ones, and those of tunnels that just ended), and
// browser sessions that expire, through the gateway's client port.
#include "gateway/gateway_fixture.h"
#include "tunnels/registry.h"

using namespace gateway;

namespace {

// Used with regex_match, so the whole answer must fit, closing newline included: two lower-case
// words and four hex digits. A plain name such as alice-app fails for want of the last part.
const std::regex kRandomSuccess("SUCCESS [a-z]+-[a-z]+-[0-9a-f]{4}\n");

TEST_F(GatewayTest, AReservedNameGoesOnlyToItsToken) {
  options.tokens = {"tok-alice", "tok-bob"};
  options.reservedNames = {{"alice-app", "tok-alice"}};
  start();
  run([&]() -> asio::awaitable<void> {
    const char* reservedForAnother = "ERROR subdomain reserved for another token\n";
    struct Case {
      std::string line, answer;
    };
    // These run before the owner registers, so no live tunnel holds the name and each refusal
    // comes from the reservation itself. The owner's success afterwards also shows that four
    // refused attempts leave no hold on the name.
    const Case refused[] = {
        {"REGISTER alice-app token=tok-bob\n", reservedForAnother},
        {"REGISTER Alice-App\n", reservedForAnother},                    // compared in lower case
        {"REGISTER alice-app token=tok-alicf\n", reservedForAnother},    // -authorize never: an
        {"REGISTER alice-app token=tok-alice-2\n", reservedForAnother},  // unlisted token is none
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.line);
      Registered client = co_await registerWith(control(), c.line);
      EXPECT_EQ(client.answer, c.answer);
    }
    Registered owner = co_await registerWith(control(), "REGISTER alice-app token=tok-alice\n");
    EXPECT_EQ(owner.answer, "SUCCESS alice-app\n");
    // The owner's tunnel is still open here, so this shows that a token with a reservation may
    // hold a second tunnel, and that asking for a random name does not hand it the reserved one.
    Registered random = co_await registerWith(control(), "REGISTER random token=tok-alice\n");
    EXPECT_TRUE(std::regex_match(random.answer, kRandomSuccess)) << random.answer;
  }());
}

// Closes the tunnel and asks for its name with `line` until the gateway has seen the close.
asio::awaitable<std::string> answerOnceClosed(Registered& tunnel, std::string control,
                                              std::string line) {
  tunnel.control.close();
  // Starting from the "taken" line makes the loop run at least once. The gateway notices the close
  // some time later, so "taken" only means to ask again; any other answer ends the loop. After 200
  // tries "taken" itself is returned, and the caller's comparison fails instead of hanging.
  std::string answer = "ERROR subdomain taken\n";
  for (int i = 0; i < 200 && answer == "ERROR subdomain taken\n"; ++i) {
    co_await pause(std::chrono::milliseconds(5));
    // The Registered is a temporary, so its connection closes at the end of this statement, even
    // when the attempt won the name.
    answer = (co_await registerWith(control, line)).answer;
  }
  co_return answer;
}

TEST_F(GatewayTest, TheNameOfATunnelWithATokenIsKeptForThatTokenAfterItEnds) {
  options.tokens = {"tok-a", "tok-b"};
  options.nameGrace = std::chrono::seconds(20);  // never waited for
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    const std::string kept =
        "ERROR subdomain kept for the client whose tunnel just ended, for up to 20 seconds\n";
    struct Case {
      std::string token;   // the ended tunnel's
      std::string answer;  // to another client, once the gateway has seen the end
    };
    // The order matters: the index gives the name, so the token's case gets n0, and the checks
    // after the loop rely on n0 being the kept one.
    const Case cases[] = {
        {"tok-a", kept},
        {"", "SUCCESS n1\n"},              // no token: free at once, as ever
        {"tok-unlisted", "SUCCESS n2\n"},  // -authorize never takes any, but keeps none
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.token);
      const std::string name = "n" + std::to_string(i);
      const std::string tokenPart = c.token.empty() ? "" : " token=" + c.token;
      Registered first = co_await registerWith(control(), "REGISTER " + name + tokenPart + "\n");
      EXPECT_EQ(first.answer, "SUCCESS " + name + "\n");
      // The asker uses a listed token other than the ended tunnel's, so a refusal can only be
      // about the name, not about a token the gateway doesn't know.
      EXPECT_EQ(co_await answerOnceClosed(first, control(), "REGISTER " + name + " token=tok-b\n"),
                c.answer);
    }
    Registered tokenless = co_await registerWith(control(), "REGISTER n0\n");
    EXPECT_EQ(tokenless.answer, kept);
    // The token that n0 is kept for asks for a random name and gets a fresh one, which leaves n0
    // kept for the request below.
    Registered random = co_await registerWith(control(), "REGISTER random token=tok-a\n");
    EXPECT_TRUE(std::regex_match(random.answer, kRandomSuccess)) << random.answer;
    // The upper-case N0 finds the name kept as n0: names are folded to lower case before the
    // comparison, and the answer carries the folded form.
    Registered same = co_await registerWith(control(), "REGISTER N0 token=tok-a\n");
    EXPECT_EQ(same.answer, "SUCCESS n0\n");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  // Two clients got the "kept" answer, tok-b and the one without a token, yet the log gives that
  // reason once.
  EXPECT_EQ(countOf(log, "): subdomain kept for"), 1u) << log;
  // Every token in this test starts with "tok-", so one search covers them all, the unlisted one
  // included.
  EXPECT_EQ(countOf(log, "tok-"), 0u) << "a token in the log";
}

TEST_F(GatewayTest, AKeptNameIsFreeForAnyoneOnceTheGraceEnds) {
  options.tokens = {"tok-a", "tok-b"};
  options.nameGrace = std::chrono::milliseconds(50);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered first = co_await registerWith(control(), "REGISTER demo token=tok-a\n");
    EXPECT_EQ(first.answer, "SUCCESS demo\n");
    first.control.close();
    std::string again;
    // Waits for success rather than for a change of answer, because two refusals can come first:
    // "taken" until the gateway sees the close, then "kept" until the 50 milliseconds are over.
    // answerOnceClosed would stop at the second.
    for (int i = 0; i < 200 && again != "SUCCESS demo\n"; ++i) {
      co_await pause(std::chrono::milliseconds(10));
      again = (co_await registerWith(control(), "REGISTER demo token=tok-b\n")).answer;
    }
    EXPECT_EQ(again, "SUCCESS demo\n");
  }());
}

TEST_F(GatewayTest, ABrowserSessionNobodyAnswersEndsAndFreesItsName) {
  options.browserAuthorization = true;
  options.browserWait = std::chrono::milliseconds(100);
  start();
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    Registered waiting = co_await registerWith(control(), "REGISTER demo\n");
    std::smatch session;
    EXPECT_TRUE(
        std::regex_match(waiting.answer, session, std::regex("PENDING_AUTH ([0-9a-f]{32})\n")));
    // Reading to the end checks two things: the waiting client is told why, and the gateway then
    // closes the connection. The wait appears in milliseconds here, where the grace above was
    // given in seconds.
    EXPECT_EQ(co_await readToEnd(waiting.control),
              "ERROR authorization link expired: nobody authorized this tunnel within 100 "
              "milliseconds; start the client again for a new link\n");
    // The expired session must be gone from the web side too, so that an old link can no longer
    // authorize anything.
    const std::string page =
        co_await httpExchange(web(), "GET /developer-tunnels/auth?session=" + session[1].str() +
                                         " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(page), "HTTP/1.1 404 Not Found");
    std::string again;
    // The name may come free slightly after the client sees its connection end, hence the retries.
    // "PENDING_AUTH " is 13 characters long, and the session id behind it differs each time, so
    // only that prefix is compared.
    for (int i = 0; i < 200 && again.substr(0, 13) != "PENDING_AUTH "; ++i) {
      co_await pause(std::chrono::milliseconds(5));
      again = (co_await registerWith(control(), "REGISTER demo\n")).answer;
    }
    EXPECT_EQ(again.substr(0, 13), "PENDING_AUTH ");
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("tunnel demo closed: its authorization link expired after 100 milliseconds\n"),
            std::string::npos)
      << log;
}

TEST_F(GatewayTest, AnAuthorizedTunnelOutlivesTheBrowserWait) {
  options.browserAuthorization = true;
  options.browserWait = std::chrono::milliseconds(50);
  start();
  run([&]() -> asio::awaitable<void> {
    Registered waiting = co_await registerWith(control(), "REGISTER demo\n");
    std::smatch session;
    EXPECT_TRUE(
        std::regex_match(waiting.answer, session, std::regex("PENDING_AUTH ([0-9a-f]{32})\n")));
    // Authorizes through the registry directly, in place of a visit to the web page; the waiting
    // control connection then gets its SUCCESS line.
    EXPECT_TRUE(gateway->registry().authorize(session[1].str()));
    EXPECT_EQ(co_await readLineRaw(waiting.control), "SUCCESS demo\n");
    co_await pause(std::chrono::milliseconds(150));  // three times the wait
    tcp::socket visitor = co_await dial(publicSide());
    co_await writeText(visitor, "GET / HTTP/1.1\r\nHost: demo.localhost\r\n\r\n");
    // An OPEN line for the visitor's request proves that the tunnel still serves, which is more
    // than an open socket would show. No data connection follows, so the visitor's answer is not
    // read.
    EXPECT_TRUE(std::regex_match(co_await readLineRaw(waiting.control), kStreamId));
  }());
}

}  // namespace

namespace {

TEST(RegistryUnreserve, FreesTheNameAndItsSourcesPlaceAndKeepsNothingForTheToken) {
  asio::io_context ctx;
  // The grace of 60 seconds and the token set below are what would keep the name after an ordinary
  // end. Without both, the second tunnel's success would prove nothing about unreserve.
  Registry registry(
      NameRules{{}, std::chrono::seconds(60), 16, StreamIdRules{"n1", "the cluster's secret"}});
  auto first = std::make_shared<Tunnel>(asio::ip::tcp::socket(ctx));
  first->source = "198.18.0.1";
  first->token = "tok-a";
  // A value returned by reserve is a refusal; an empty result means the name is now held.
  ASSERT_FALSE(registry.reserve(first, "demo").has_value());
  EXPECT_EQ(registry.tunnelsFrom("198.18.0.1"), 1u);
  registry.unreserve(first);
  EXPECT_EQ(registry.tunnelsFrom("198.18.0.1"), 0u);
  EXPECT_EQ(registry.tunnelCount(), 0u);
  // Not kept for its token: anyone may take it at once.
  auto second = std::make_shared<Tunnel>(asio::ip::tcp::socket(ctx));
  second->source = "198.18.0.2";
  EXPECT_FALSE(registry.reserve(second, "demo").has_value());
  // The first may reserve again, and its stream ids are the node's, proven with its tag.
  EXPECT_FALSE(registry.reserve(first, "other").has_value());
  registry.activate(second);
  std::shared_ptr<PendingStream> stream = registry.openStream(second, ctx.get_executor());
  // The prefix alone could be written by anyone; the next check recovers the node's name from the
  // id using the same secret, so it covers the tag as well.
  EXPECT_EQ(stream->id.rfind("n1.", 0), 0u) << stream->id;
  EXPECT_EQ(announcingNode(stream->id, "the cluster's secret"), "n1") << stream->id;
}

// What a node that lost its lease ends: registered tunnels and those waiting for the browser;
// a tunnel whose registration is under way is left open, so that it gets its ERROR line.
TEST(RegistryCloseSettled, EndsRegisteredAndWaitingTunnelsButNotARegistrationUnderWay) {
  asio::io_context ctx;
  // The sockets need real connections, since one that was never opened would report is_open() as
  // false from the start. The listener's queue completes each connect, so nothing has to accept or
  // run the context.
  tcp::acceptor listener = listenLoopback(ctx);
  Registry registry;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  for (const char* name : {"registered", "waiting", "registering"}) {
    tcp::socket control(ctx);
    control.connect(listener.local_endpoint());
    tunnels.push_back(std::make_shared<Tunnel>(std::move(control)));
    ASSERT_FALSE(registry.reserve(tunnels.back(), name).has_value());
  }
  // All three hold their names by now and differ only from here on: the first is activated, the
  // second waits for the browser, and the third stays merely reserved, which is what a
  // registration under way looks like.
  registry.activate(tunnels[0]);
  (void)registry.awaitBrowser(tunnels[1], std::chrono::minutes(1));
  registry.closeSettled();
  EXPECT_FALSE(tunnels[0]->control.is_open());
  EXPECT_FALSE(tunnels[1]->control.is_open());
  EXPECT_TRUE(tunnels[2]->control.is_open());
  // Unlike closeSettled, this also ends the tunnel that is still registering.
  registry.closeAll();
  EXPECT_FALSE(tunnels[2]->control.is_open());
}

}  // namespace
