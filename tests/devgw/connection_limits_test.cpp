// Connection budgets and the refusal log on their own.
#include "connection_limits.h"

#include <gtest/gtest.h>

namespace {

using asio::ip::make_address;

TEST(ConnectionBudget, TotalAndPerAddressWithPlacesGivenBackOnRelease) {
  // Three places in all, at most two for one address. Each admitted caller holds its place through
  // the shared pointer it is given.
  auto budget = std::make_shared<ConnectionBudget>(3, 2);
  using V = ConnectionBudget::Verdict;
  std::shared_ptr<void> a1, a2, a3, b1, c1;
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a1), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a2), V::kAdmitted);
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a3), V::kAddressReached);
  // A mapped IPv4 address is the same source.
  EXPECT_EQ(budget->admit(make_address("::ffff:198.18.0.1"), a3), V::kAddressReached);
  // A refusal leaves the caller's pointer empty, so there is nothing to release.
  EXPECT_EQ(a3, nullptr);
  EXPECT_EQ(budget->admit(make_address("198.18.0.2"), b1), V::kAdmitted);
  // This address holds no place yet; the total of 2 + 1 refuses it.
  EXPECT_EQ(budget->admit(make_address("198.18.0.3"), c1), V::kTotalReached);
  EXPECT_EQ(budget->inUse(), 3u);
  std::shared_ptr<void> copy = a1;
  a1.reset();
  EXPECT_EQ(budget->inUse(), 3u);  // the last copy gives the place back
  copy.reset();
  EXPECT_EQ(budget->inUse(), 2u);
  EXPECT_EQ(budget->admit(make_address("198.18.0.1"), a3), V::kAdmitted);
}

TEST(RefusalLog, OneLinePerCauseAndIntervalThenTheCount) {
  RefusalLog log(std::chrono::seconds(60));
  // The time is an argument, so the test steps through minutes without waiting.
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  EXPECT_EQ(log.admit("budget", "x refused", t0),
            "x refused (more budget refusals are counted, not logged one by one)");
  EXPECT_EQ(log.admit("budget", "y refused", t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(log.admit("other", "z refused", t0 + seconds(2)),
            "z refused (more other refusals are counted, not logged one by one)");
  EXPECT_EQ(log.admit("budget", "y refused", t0 + seconds(59)), std::nullopt);
  // The interval of 60 seconds began at t0 and is over at 61. The lines at 1 and 59 were held
  // back, hence "2 more"; the "other" cause is counted apart.
  EXPECT_EQ(log.admit("budget", "w refused", t0 + seconds(61)),
            "w refused (2 more budget refusals since the last such line)");
  // Nothing was held back since second 61, so the line carries no note.
  EXPECT_EQ(log.admit("budget", "v refused", t0 + seconds(200)), "v refused");
}

}  // namespace
