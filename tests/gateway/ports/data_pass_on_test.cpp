// A data connection passed on to another node, against a fake node: its caller's end ends the
// dial at once, what the caller sends while it waits follows its DATA line in order, and the
// pass-ons on their way give way, oldest first, to newer ones when there is no room.
#include "ports/data_pass_on.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cluster/node_auth.h"
#include "support/loopback.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "the cluster's secret";

struct PassOnTest : testing::Test {
  asio::io_context ctx;
  tcp::acceptor clientPort = listenLoopback(ctx);
  tcp::acceptor otherNode = listenLoopback(ctx);
  std::shared_ptr<Telemetry> telemetry = std::make_shared<Telemetry>();

  // The client port's services on node g1; a wait long past the test's own limit, so that only
  // what the test checks can end a pass-on in time.
  std::shared_ptr<const ClientPortServices> services(size_t room) {
    Settings settings;
    settings.cluster.nodeName = "g1";
    settings.cluster.nodeSecret = kSecret;
    ClientPortServices s;
    s.settings = std::make_shared<const Settings>(settings);
    s.telemetry = telemetry;
    s.cluster = std::make_shared<Cluster>(ctx.get_executor(), settings.cluster, 0ms);
    s.nodeLink = NodeLink{kSecret, 60s, 60s};
    s.passOns = std::make_shared<HandshakeQueue>(room);
    return std::make_shared<const ClientPortServices>(std::move(s));
  }

  // A caller's connection to the client port, passed on as the port does after its DATA line
  // (`early` came behind it); returns the caller's end.
  asio::awaitable<tcp::socket> passOn(std::shared_ptr<const ClientPortServices> s,
                                      std::string early) {
    tcp::socket caller(ctx);
    co_await caller.async_connect(clientPort.local_endpoint(), asio::use_awaitable);
    std::optional<tcp::socket> data = co_await acceptOne(clientPort);
    const tcp::endpoint from = caller.local_endpoint();
    asio::co_spawn(ctx,
                   passDataConnection(s, std::move(*data), "g2.stream", addressOf(otherNode),
                                      std::move(early), from),
                   asio::detached);
    co_return caller;
  }
};

TEST_F(PassOnTest, TheCallersEndEndsItsDialAtOnce) {
  std::shared_ptr<const ClientPortServices> s = services(4);
  runToCompletion(ctx, [&]() -> asio::awaitable<void> {
    tcp::socket caller = co_await passOn(s, "");
    std::optional<tcp::socket> link = co_await acceptOne(otherNode);  // a node that says nothing
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    caller.close();
    EXPECT_EQ(co_await readToEnd(*link), "");  // ended by the caller, not by the long wait
    EXPECT_EQ(s->passOns->size(), 0u);
  }(), 5s);
}

TEST_F(PassOnTest, WhatTheCallerSendsWhileItWaitsFollowsItsDataLine) {
  std::shared_ptr<const ClientPortServices> s = services(4);
  runToCompletion(ctx, [&]() -> asio::awaitable<void> {
    tcp::socket caller = co_await passOn(s, "behind the line|");
    std::optional<tcp::socket> link = co_await acceptOne(otherNode);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    co_await writeText(caller, "while it waits|");
    co_await writeText(*link, composeNodeGreeting("theirs"));
    std::optional<NodeCommand> command = parseNodeCommand(co_await readLineRaw(*link));
    EXPECT_TRUE(command.has_value());
    if (!command) co_return;
    EXPECT_EQ(command->command, "DATA g2.stream");
    co_await writeText(*link, composeNodeAcceptance(kSecret, "theirs", *command) + "request");
    EXPECT_EQ(co_await readExactly(caller, 7), "request");
    co_await writeText(caller, "after");
    caller.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await readToEnd(*link), "behind the line|while it waits|after");
  }(), 5s);
}

TEST_F(PassOnTest, TheOldestOfTheSourceHoldingTheMostGivesWayWhenThereIsNoRoom) {
  std::shared_ptr<const ClientPortServices> s = services(1);
  runToCompletion(ctx, [&]() -> asio::awaitable<void> {
    tcp::socket first = co_await passOn(s, "");
    std::optional<tcp::socket> firstLink = co_await acceptOne(otherNode);
    tcp::socket second = co_await passOn(s, "");
    std::optional<tcp::socket> secondLink = co_await acceptOne(otherNode);
    EXPECT_TRUE(firstLink && secondLink);
    if (!firstLink || !secondLink) co_return;
    EXPECT_EQ(co_await readToEnd(first), "");  // closed to make room
    EXPECT_EQ(co_await readToEnd(*firstLink), "");
    EXPECT_EQ(telemetry->refusals.noted().at("pass-on room"), 1u);
    second.close();
    EXPECT_EQ(co_await readToEnd(*secondLink), "");
  }(), 5s);
}

}  // namespace
}  // namespace gateway
