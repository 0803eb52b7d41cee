// Connection budgets and the refusal log on their own.
#include "limits/budget.h"
#include "limits/handshake_queue.h"
#include "core/refusal_log.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace gateway;

namespace {

using asio::ip::make_address;

TEST(ConnectionBudget, TotalAndPerAddressWithPlacesGivenBackOnRelease) {
  auto budget = std::make_shared<ConnectionBudget>(3, 2);
  using V = ConnectionBudget::Verdict;
  std::shared_ptr<void> a1, a2, a3, b1, c1;
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a1), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a2), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a3), V::kAddressReached);
  // A mapped IPv4 address is the same source.
  EXPECT_EQ(budget->admit(make_address("::ffff:198.18.0.1"), a3), V::kAddressReached);
  EXPECT_EQ(a3, nullptr);
  EXPECT_EQ(budget->admit(make_address("198.18.0.2"), b1), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("198.18.0.3"), c1), V::kTotalReached);
  EXPECT_EQ(budget->inUse(), 3u);
  std::shared_ptr<void> copy = a1;
  a1.reset();
  EXPECT_EQ(budget->inUse(), 3u);  // the last copy gives the place back
  copy.reset();
  EXPECT_EQ(budget->inUse(), 2u);
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a3), V::kAdmitted);
}

// One host is given a whole IPv6 /64: its addresses are one source, other /64s are others.
TEST(ConnectionBudget, AnIPv6SourceIsItsSlash64) {
  auto budget = std::make_shared<ConnectionBudget>(10, 2);
  using V = ConnectionBudget::Verdict;
  std::shared_ptr<void> a, b, c, d;
  EXPECT_EQ(budget->admit(make_address("2001:db8:1:2::1"), a), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("2001:db8:1:2:ffff:ffff:ffff:ffff"), b), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("2001:db8:1:2:abcd::9"), c), V::kAddressReached);
  EXPECT_EQ(budget->admit(make_address("2001:db8:1:3::1"), d), V::kAdmitted);
}

TEST(HandshakeQueue, TheOldestMakesRoomAndALeftEntryIsNotEnded) {
  auto queue = std::make_shared<HandshakeQueue>(2);
  std::vector<int> ended;
  std::shared_ptr<void> first = queue->enter("a", [&] { ended.push_back(1); });
  std::shared_ptr<void> second = queue->enter("a", [&] { ended.push_back(2); });
  first.reset();  // said what it is: it left the queue
  std::shared_ptr<void> third = queue->enter("a", [&] { ended.push_back(3); });
  EXPECT_TRUE(ended.empty());
  std::shared_ptr<void> fourth = queue->enter("a", [&] { ended.push_back(4); });
  EXPECT_EQ(ended, std::vector<int>{2});
  std::shared_ptr<void> fifth = queue->enter("a", [&] { ended.push_back(5); });
  EXPECT_EQ(ended, (std::vector<int>{2, 3}));
  second.reset();  // already ended: its slot going changes nothing
  third.reset();
  EXPECT_EQ(queue->size(), 2u);
  EXPECT_EQ(queue->evicted(), 2u);
}

// A flood from one source ends its own connections: one that waits from another host, older
// than all of them, keeps its place.
TEST(HandshakeQueue, AFloodEndsItsOwnSourcesConnections) {
  auto queue = std::make_shared<HandshakeQueue>(4);
  std::vector<std::string> ended;
  std::shared_ptr<void> client = queue->enter("198.18.0.2", [&] { ended.push_back("client"); });
  std::vector<std::shared_ptr<void>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(queue->enter("198.18.0.9", [&ended, i] { ended.push_back("flood " + std::to_string(i)); }));
  }
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "client"), 0);
  EXPECT_EQ(ended.size(), 97u);
  EXPECT_EQ(ended.front(), "flood 0");  // the oldest of the heaviest source goes first
  EXPECT_EQ(queue->size(), 4u);
  // A newcomer from a third host still makes room at the flood's cost.
  std::shared_ptr<void> second = queue->enter("198.18.0.3", [&] { ended.push_back("second"); });
  EXPECT_EQ(ended.back(), "flood 97");
  client.reset();
  flood.clear();
  second.reset();
  EXPECT_EQ(queue->size(), 0u);
}

TEST(RefusalLog, OneLinePerCauseAndIntervalThenTheCount) {
  RefusalLog log(std::chrono::seconds(60));
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  EXPECT_EQ(log.admit("budget", "x refused", t0),
            "x refused (more budget refusals are counted, not logged one by one)");
  EXPECT_EQ(log.admit("budget", "y refused", t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(log.admit("other", "z refused", t0 + seconds(2)),
            "z refused (more other refusals are counted, not logged one by one)");
  EXPECT_EQ(log.admit("budget", "y refused", t0 + seconds(59)), std::nullopt);
  EXPECT_EQ(log.admit("budget", "w refused", t0 + seconds(61)),
            "w refused (2 more budget refusals since the last such line)");
  EXPECT_EQ(log.admit("budget", "v refused", t0 + seconds(200)), "v refused");
}

}  // namespace
