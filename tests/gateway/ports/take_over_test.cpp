// The new process's side of an upgrade, against a scripted running gateway on a packet socket
// pair, with real loopback connections as the tunnels' control connections.
#include "ports/take_over.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/loopback.h"

namespace gateway {
namespace {

constexpr char kListed[] = "tok-a";

struct TakeOverTest : testing::Test {
  asio::io_context ctx{1};
  tcp::acceptor listener = listenLoopback(ctx);
  std::shared_ptr<Telemetry> telemetry = std::make_shared<Telemetry>();

  std::shared_ptr<const ClientPortServices> services(Settings settings) {
    ClientPortServices s;
    s.settings = std::make_shared<const Settings>(settings);
    s.telemetry = telemetry;
    s.acceptedTokens = std::make_shared<const TokenDigests>(settings.tokens);
    NameRules rules;
    rules.reserved = settings.reservedNames;
    s.registry = std::make_shared<Registry>(std::move(rules));
    s.ready = std::make_shared<ReadyStreams>(*s.registry, ReadyRules{});
    s.names = std::make_shared<NameClaims>(s.registry, nullptr);
    s.handshakes = std::make_shared<HandshakeQueue>(8);
    s.acceptedTokens = std::make_shared<const TokenDigests>(settings.tokens);
    return std::make_shared<const ClientPortServices>(std::move(s));
  }

  // A control connection: the client's end, and a copy of the gateway's end to hand over (the
  // gateway's own copy is closed without a shutdown, as a handing process closes it).
  std::pair<tcp::socket, UniqueFd> connection() {
    tcp::socket client(ctx);
    client.connect(listener.local_endpoint());
    tcp::socket served = listener.accept();
    UniqueFd copy(::dup(served.native_handle()));
    asio::error_code ignored;
    served.close(ignored);
    return {std::move(client), std::move(copy)};
  }
};

TEST_F(TakeOverTest, AGarbledRecordIsRejectedToTheSenderAndTheOthersAreTaken) {
  Result<std::pair<UniqueFd, UniqueFd>> pair = packetSocketPair();
  ASSERT_TRUE(pair.ok());
  PacketChannel ours(ctx.get_executor(), std::move(pair.value().first));
  PacketChannel old(ctx.get_executor(), std::move(pair.value().second));
  auto [client0, control0] = connection();
  auto [client1, control1] = connection();
  auto [client2, control2] = connection();
  const std::string good = encodeTunnelRecord({"demo", "", "127.0.0.1:5", "127.0.0.1"});
  std::vector<Message> replies;
  auto script = [&]() -> asio::awaitable<void> {
    Message garbled{MessageKind::kTunnel, {"0", "tunnel-record 9\n" + good.substr(16)}};
    (void)co_await old.send(std::move(garbled), control0.get());
    Message cut{MessageKind::kTunnel, {"1", good.substr(0, good.size() - 3)}};
    (void)co_await old.send(std::move(cut), control1.get());
    Message whole{MessageKind::kTunnel, {"2", good}};
    (void)co_await old.send(std::move(whole), control2.get());
    Message end{MessageKind::kEnd, {}};
    (void)co_await old.send(std::move(end));
    for (int i = 0; i < 2; ++i) {
      Result<Packet> reply = co_await old.receive();
      if (reply.ok()) replies.push_back(std::move(reply.value().message));
    }
  };
  asio::co_spawn(ctx, script(), asio::detached);
  Result<TakenOver> taken = runToCompletion(ctx, receiveTakeOver(ours, telemetry->refusals));
  ctx.restart();
  ctx.run_for(std::chrono::seconds(2));  // the script reads the replies; it ends by itself
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  ASSERT_EQ(taken.value().tunnels.size(), 1u);
  EXPECT_EQ(taken.value().tunnels[0].record.subdomain, "demo");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind, MessageKind::kRejected);
  EXPECT_EQ(replies[0].fields, (std::vector<std::string>{"0", "tunnel record: unknown version"}));
  EXPECT_EQ(replies[1].fields,
            (std::vector<std::string>{"1", "tunnel record: truncated before wait-ms"}));
  EXPECT_EQ(telemetry->refusals.noted().at("tunnel record"), 2u);
}

TEST_F(TakeOverTest, AStreamOfWhatIsNoHandoverFailsTheTakeOver) {
  Result<std::pair<UniqueFd, UniqueFd>> pair = packetSocketPair();
  ASSERT_TRUE(pair.ok());
  PacketChannel ours(ctx.get_executor(), std::move(pair.value().first));
  struct Case {
    Message message;
    std::string error;
  };
  const std::string kNoLease = "the handover sent a lease that is not one";
  const Case cases[] = {
      {{MessageKind::kListener, {"tunnel clients", "127.0.0.1:0"}},
       "the handover sent a listener that is not one"},
      {{MessageKind::kReady, {"1"}}, "the handover sent a message out of place"},
      {{MessageKind::kClusterLease, {"node-a", "12x"}}, kNoLease},
      {{MessageKind::kClusterLease, {"node-a", "-7"}}, kNoLease},
      {{MessageKind::kClusterLease, {"node-a", "0"}}, kNoLease},
      {{MessageKind::kClusterLease, {"node-a", ""}}, kNoLease},
      {{MessageKind::kClusterLease, {"", "7"}}, kNoLease},  // no node
      {{MessageKind::kClusterLease, {"7"}}, "the handover sent a message out of place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_FALSE(sendMessageNow(pair.value().second.get(), c.message));
    Result<TakenOver> taken = runToCompletion(ctx, receiveTakeOver(ours, telemetry->refusals));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().text, c.error);
  }
  pair.value().second.reset();  // the running gateway ended mid-way
  Result<TakenOver> taken = runToCompletion(ctx, receiveTakeOver(ours, telemetry->refusals));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text, "the handover broke off: EOF");
}

TEST_F(TakeOverTest, TheNodeAndLeaseOfAClusterComeWithTheRest) {
  Result<std::pair<UniqueFd, UniqueFd>> pair = packetSocketPair();
  ASSERT_TRUE(pair.ok());
  PacketChannel ours(ctx.get_executor(), std::move(pair.value().first));
  const Message leased{MessageKind::kClusterLease, {"node-a", "7587869043620457217"}};
  ASSERT_FALSE(sendMessageNow(pair.value().second.get(), leased));
  ASSERT_FALSE(sendMessageNow(pair.value().second.get(), Message{MessageKind::kEnd, {}}));
  Result<TakenOver> taken = runToCompletion(ctx, receiveTakeOver(ours, telemetry->refusals));
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  EXPECT_EQ(taken.value().clusterNode, "node-a");
  EXPECT_EQ(taken.value().clusterLease, 7587869043620457217);
}

TEST_F(TakeOverTest, ATunnelThisProcessNoLongerAdmitsGetsAnErrorLineSayingWhy) {
  Settings byToken;
  byToken.tokenRequired = true;
  byToken.tokens = {kListed, "tok-b"};
  Settings reserved = byToken;
  reserved.reservedNames = {{"demo", "tok-b"}};
  struct Case {
    std::string what;
    Settings settings;
    std::string digest;
    std::string line;
  };
  const Case cases[] = {
      {"a removed token", byToken, tokenDigest("tok-gone"),
       "ERROR its token is no longer accepted\n"},
      {"no token where one is needed now", byToken, "",
       "ERROR registration on this gateway needs a token: run the client with -token <your "
       "token>\n"},
      {"a name now reserved for another token", reserved, tokenDigest(kListed),
       "ERROR subdomain reserved for another token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const ClientPortServices> port = services(c.settings);
    auto [client, control] = connection();
    adoptTunnel(port, ctx.get_executor(),
                TakenTunnel{{"demo", c.digest, "127.0.0.1:5", "127.0.0.1"}, std::move(control)});
    EXPECT_EQ(runToCompletion(ctx, readToEnd(client)), c.line);
    EXPECT_EQ(port->registry->tunnelNamed("demo"), nullptr);
  }
}

TEST_F(TakeOverTest, AnAdoptedTunnelServesWithoutASecondSuccessAndEndsWithItsConnection) {
  Settings settings;
  settings.tokenRequired = true;
  settings.tokens = {kListed};
  std::shared_ptr<const ClientPortServices> port = services(settings);
  auto [client, control] = connection();
  adoptTunnel(port, ctx.get_executor(),
              TakenTunnel{{"demo", tokenDigest(kListed), "127.0.0.1:5", "127.0.0.1"},
                          std::move(control)});
  std::shared_ptr<Tunnel> tunnel = port->registry->activeTunnel("demo");
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->token, kListed);  // its kept name goes to the same token
  std::shared_ptr<PendingStream> stream = port->registry->openStream(tunnel, ctx.get_executor());
  EXPECT_EQ(runToCompletion(ctx, readLineRaw(client)), "OPEN " + stream->id + "\n");
  client.close();
  auto ended = [&]() -> asio::awaitable<bool> {
    asio::steady_timer poll(ctx);
    while (port->registry->tunnelCount() > 0) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  EXPECT_TRUE(runToCompletion(ctx, ended()));
}

// A request the previous process read for a tunnel that is this one's now: its OPEN line is
// written here, in the order asked; an id that could break the line, or a tunnel this process
// does not serve, writes nothing.
TEST_F(TakeOverTest, StreamsThePreviousProcessAsksForGetTheirOpenLinesHere) {
  std::shared_ptr<const ClientPortServices> port = services(Settings{});
  auto [client, control] = connection();
  adoptTunnel(port, ctx.get_executor(),
              TakenTunnel{{"demo", "", "127.0.0.1:5", "127.0.0.1"}, std::move(control)});
  Result<std::pair<UniqueFd, UniqueFd>> pair = packetSocketPair();
  ASSERT_TRUE(pair.ok());
  auto ours = std::make_shared<PacketChannel>(ctx.get_executor(), std::move(pair.value().first));
  PacketChannel old(ctx.get_executor(), std::move(pair.value().second));
  asio::co_spawn(ctx, forgetWhenEnded(port, ours, nullptr), asio::detached);
  const Message asks[] = {
      {MessageKind::kAnnounce, {"demo", "a1b2"}},
      {MessageKind::kAnnounce, {"demo", "x\nOPEN y"}},  // would write a line of its own
      {MessageKind::kAnnounce, {"other", "c3d4"}},     // no such tunnel here
      {MessageKind::kAnnounce, {"demo"}},              // no id
      {MessageKind::kAnnounce, {"demo", "e5.f6"}},
  };
  for (const Message& ask : asks) ASSERT_TRUE(old.trySend(ask, -1));
  EXPECT_EQ(runToCompletion(ctx, readLineRaw(client)), "OPEN a1b2\n");
  EXPECT_EQ(runToCompletion(ctx, readLineRaw(client)), "OPEN e5.f6\n");
  old.close();
}

}  // namespace
}  // namespace gateway

namespace gateway {
namespace {

// A tunnel that waited for the browser in the previous process waits under its session here:
// its page's button registers it, its wait runs out where it left off, and a gateway that no
// longer asks the browser registers it at once.
TEST_F(TakeOverTest, ATunnelWaitingForTheBrowserGoesOnWaitingUnderItsSession) {
  const std::string session(32, 'b'), form(32, 'c');
  Settings browser;
  browser.browserAuthorization = true;
  browser.browserWait = std::chrono::minutes(10);
  struct Case {
    std::string what;
    bool browserAsked;
    std::chrono::milliseconds left;
    bool pressAuthorize;
    std::string lines;
  };
  const Case cases[] = {
      {"authorized in the browser", true, std::chrono::minutes(5), true, "SUCCESS demo\n"},
      {"its wait runs out", true, std::chrono::milliseconds(20), false,
       "ERROR authorization link expired: nobody authorized this tunnel within 10 minutes; start "
       "the client again for a new link\n"},
      {"no browser asked any more", false, std::chrono::minutes(5), false, "SUCCESS demo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings = browser;
    settings.browserAuthorization = c.browserAsked;
    std::shared_ptr<const ClientPortServices> port = services(settings);
    auto [client, control] = connection();
    adoptTunnel(port, ctx.get_executor(),
                TakenTunnel{{"demo", "", "127.0.0.1:5", "127.0.0.1", session, form, c.left},
                            std::move(control)});
    if (c.browserAsked) {
      std::shared_ptr<Tunnel> waiting = port->registry->waitingTunnel(session);
      ASSERT_NE(waiting, nullptr);
      EXPECT_EQ(waiting->formToken, form);
      EXPECT_EQ(port->registry->activeTunnel("demo"), nullptr);
    }
    if (c.pressAuthorize) {
      EXPECT_TRUE(port->registry->authorize(session));
    }
    EXPECT_EQ(runToCompletion(ctx, readLineRaw(client)), c.lines);
    client.close();
  }
}

}  // namespace
}  // namespace gateway
