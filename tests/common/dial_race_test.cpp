// The dialer's race over several addresses of one name ("localhost": ::1, then 127.0.0.1).
#include <gtest/gtest.h>

#include "common/net.h"
#include "support/loopback.h"

namespace {

// A listener whose accept queue is full, so that further connection attempts get no answer at
// all (not a refusal): the first of them stays pending for as long as the system retries. On
// ::1 where the machine has it, else on 127.0.0.1.
struct UnansweredListener {
  explicit UnansweredListener(asio::io_context& context) : acceptor(context), filler(context) {
    asio::error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) {
      acceptor.close();
      acceptor.open(tcp::v4());
      acceptor.bind({asio::ip::address_v4::loopback(), 0});
    }
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

  tcp::acceptor acceptor;
  tcp::socket filler;  // takes the only place in the queue
};

// True when a connection waits in the listener's queue, without waiting for one.
bool hasQueuedConnection(tcp::acceptor& acceptor) {
  acceptor.non_blocking(true);
  asio::error_code ec;
  tcp::socket peer = acceptor.accept(ec);
  return !ec;
}

// Runs what is left on the context (bounded); true when nothing was left running.
bool settles(asio::io_context& context) {
  context.restart();
  context.run_for(std::chrono::seconds(5));
  return context.stopped();
}

constexpr std::chrono::milliseconds kControlLimit(3000);

TEST(DialRace, ReachesTheNextAddressWhileTheFirstGoesUnanswered) {
  asio::io_context context;
  UnansweredListener unanswered(context);
  tcp::acceptor listening = listenLoopback(context);
  SCOPED_TRACE("unanswered address " + unanswered.endpoint().address().to_string());

  // The fixture holds: alone, the first address gets no answer within the limit.
  Result<tcp::socket> alone = runToCompletion(
      context, connectEndpoints("first", {unanswered.endpoint()}, std::chrono::milliseconds(300)));
  ASSERT_FALSE(alone.ok()) << "the full queue took the connection";
  ASSERT_EQ(alone.error().text, "connect first: timed out after 300 ms");

  // The first attempt would stay pending far longer than the limit; the second address is
  // started after the head start and wins, and the pending attempt is closed.
  Result<tcp::socket> socket = runToCompletion(
      context,
      connectEndpoints("localhost", {unanswered.endpoint(), listening.local_endpoint()},
                       kControlLimit));
  ASSERT_TRUE(socket.ok()) << socket.error().text;
  EXPECT_EQ(socket.value().remote_endpoint(), listening.local_endpoint());
  EXPECT_TRUE(hasQueuedConnection(listening));
  EXPECT_TRUE(settles(context)) << "an attempt was left running";
}

TEST(DialRace, TriesTheAddressesInTheGivenOrder) {
  asio::io_context context;
  tcp::acceptor first = listenLoopback(context);
  tcp::acceptor second = listenLoopback(context);
  const tcp::endpoint closedEndpoint = [] {
    asio::io_context scratch;
    return listenLoopback(scratch).local_endpoint();  // free again once the acceptor goes
  }();

  struct Case {
    std::string name;
    std::vector<tcp::endpoint> endpoints;
    bool firstGetsIt, secondGetsIt;
  };
  const Case cases[] = {
      {"both accept", {first.local_endpoint(), second.local_endpoint()}, true, false},
      {"the first refuses", {closedEndpoint, second.local_endpoint()}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<tcp::socket> socket =
        runToCompletion(context, connectEndpoints("localhost", c.endpoints, kControlLimit));
    ASSERT_TRUE(socket.ok()) << socket.error().text;
    EXPECT_EQ(hasQueuedConnection(first), c.firstGetsIt);
    EXPECT_EQ(hasQueuedConnection(second), c.secondGetsIt);
    EXPECT_TRUE(settles(context)) << "an attempt was left running";
  }
}

TEST(DialRace, WhenEveryAddressRefusesTheFirstFailureIsReported) {
  asio::io_context context;
  std::vector<tcp::endpoint> closed;
  for (int i = 0; i < 2; ++i) {
    asio::io_context scratch;
    closed.push_back(listenLoopback(scratch).local_endpoint());
  }
  Result<tcp::socket> socket =
      runToCompletion(context, connectEndpoints("localhost", closed, kControlLimit));
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "connect 127.0.0.1:" + std::to_string(closed[0].port()) + ": " +
                                     refusedText());
}

TEST(DialRace, TheLimitCoversTheWholeRaceAndStartsNothingAfterIt) {
  asio::io_context context;
  UnansweredListener unanswered(context);
  tcp::acceptor listening = listenLoopback(context);
  // The limit passes before the second address's turn comes: it must never be tried.
  Result<tcp::socket> socket = runToCompletion(
      context, connectEndpoints("localhost", {unanswered.endpoint(), listening.local_endpoint()},
                                std::chrono::milliseconds(100)));
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "connect localhost: timed out after 100 ms");
  EXPECT_TRUE(settles(context)) << "an attempt was left running";
  EXPECT_FALSE(hasQueuedConnection(listening)) << "an address was tried after the limit";
}

TEST(DialRace, NoAddressesIsAnError) {
  asio::io_context context;
  Result<tcp::socket> socket = runToCompletion(context, connectEndpoints("nowhere", {}));
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text, "connect nowhere: no addresses");
}

}  // namespace
