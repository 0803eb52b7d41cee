// Thousands of streams with mixed faults leave nothing behind in the client: its descriptors
// come back to what they were, and its resident size to within a small margin.
#include <gtest/gtest.h>

#include "hardening/client_under_test.h"

namespace {

// One batch of the mix: mostly healthy streams, with every kind of fault among them.
std::vector<std::string> mixedBatch(size_t batch) {
  std::vector<std::string> ids;
  const std::string n = std::to_string(batch);
  for (size_t i = 0; i < 100; ++i) {
    const std::string id = n + std::to_string(100 + i);
    switch (i % 10) {
      case 3: ids.push_back("lreset-20000-" + id); break;
      case 5: ids.push_back("greset-" + id); break;
      case 7: ids.push_back("lclose-" + id); break;
      case 8: ids.push_back("gearly-" + id); break;
      default: ids.push_back("ok-" + std::to_string(1000 * (i % 7)) + "-" + id);
    }
  }
  if (batch % 10 == 0) ids.push_back("glong-" + n + "999");
  return ids;
}

TEST(Leaks, ThousandsOfMixedStreamsLeaveNoDescriptorAndLittleMemory) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.start());
  size_t streams = 0;
  auto runBatches = [&](size_t first, size_t count) {
    for (size_t b = first; b < first + count; ++b) {
      const std::vector<std::string> ids = mixedBatch(b);
      ASSERT_TRUE(tunnel.fakes.open(ids));
      streams += ids.size();
      ASSERT_TRUE(tunnel.fakes.waitForGatewayEnds(streams, 60s))
          << tunnel.fakes.gatewayEnds() << " of " << streams;
      ASSERT_TRUE(tunnel.fakes.waitForLocalEnds(1 + streams, 30s))
          << tunnel.fakes.localEnds() - 1 << " of " << streams << " local connections ended";
    }
  };
  // A first round lets the allocator and the resolver settle before the measure is taken.
  runBatches(1, 5);
  auto healthyIncomplete = [&] {
    size_t n = 0;
    for (const std::string& id : tunnel.fakes.incomplete()) n += id.starts_with("ok-");
    return n;
  };
  EXPECT_EQ(healthyIncomplete(), 0u);
  const size_t fdsBefore = tunnel.client->openDescriptors();
  const size_t rssBefore = tunnel.client->residentKiB();

  const size_t batches = 40 / kScale;
  runBatches(100, batches);
  EXPECT_TRUE(eventually([&] { return tunnel.client->openDescriptors() == fdsBefore; }, 10s))
      << tunnel.client->openDescriptors() << " open, " << fdsBefore << " before";
  const size_t rssAfter = tunnel.client->residentKiB();
  // AddressSanitizer keeps freed memory in quarantine, so resident size says nothing there.
  if (!HARDENING_SANITIZED) {
    EXPECT_LT(rssAfter, rssBefore + 8 * 1024) << "RSS " << rssBefore << " -> " << rssAfter << " KiB";
  }
  EXPECT_EQ(healthyIncomplete(), 0u);
  EXPECT_EQ(tunnel.client->err(), "");
  std::printf("%zu streams: descriptors %zu -> %zu, RSS %zu -> %zu KiB\n", streams, fdsBefore,
              tunnel.client->openDescriptors(), rssBefore, rssAfter);
}

}  // namespace
