// Faults in the middle of streams: resets from either side, peers that stop or vanish, a public
// client that reads slowly. Each fault ends its own stream; every other stream relayed at the
// same time arrives whole.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>

#include "common/no_throw.h"
#include "hardening/client_under_test.h"
#include "support/loopback.h"

namespace {


// The healthy streams that run beside the faulty ones, and their check.
std::vector<std::string> healthyStreams(size_t count, size_t size) {
  return idsOf("ok-" + std::to_string(size) + "-", 1000, count);
}
void expectComplete(const TunnelFakes& fakes, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    std::optional<GatewaySide> side = fakes.gatewaySide(id);
    ASSERT_TRUE(side.has_value()) << id << " never ended";
    EXPECT_TRUE(side->complete) << id << ": " << side->bytes << " bytes";
  }
}

TEST(Faults, EachFaultEndsOnlyItsOwnStream) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.fakes.waitForLocalEnds(1, 10s)) << tunnel.client->out();  // the start-up probe
  const size_t fdsBefore = tunnel.client->openDescriptors();

  const std::vector<std::string> healthy = healthyStreams(6, (4 << 20) / kScale);
  std::vector<std::string> faulty = {
      "lreset-1048576-1", "lreset-100-2", "lreset-0-3",  // the local server resets mid-answer
      "greset-4",         "greset-5",     "greset-6",    // the gateway resets mid-request
      "lclose-7",         "gearly-8",     "glong-9",     // nothing to relay, or a line too long
  };
  std::vector<std::string> all;  // interleaved, so the faults happen among the healthy streams
  for (size_t i = 0; i < std::max(healthy.size(), faulty.size()); ++i) {
    if (i < healthy.size()) all.push_back(healthy[i]);
    if (i < faulty.size()) all.push_back(faulty[i]);
  }
  ASSERT_TRUE(tunnel.fakes.open(all));

  EXPECT_TRUE(tunnel.fakes.waitForGatewayEnds(all.size(), 60s)) << tunnel.fakes.gatewayEnds();
  expectComplete(tunnel.fakes, healthy);
  for (std::string id : {"lreset-1048576-1", "lreset-100-2"}) {
    std::optional<GatewaySide> side = tunnel.fakes.gatewaySide(id);
    ASSERT_TRUE(side.has_value()) << id;
    EXPECT_FALSE(side->complete) << id;
  }
  // Every local connection ends too: none is left waiting for a gateway that is gone.
  EXPECT_TRUE(tunnel.fakes.waitForLocalEnds(1 + all.size(), 20s))
      << tunnel.fakes.localEnds() - 1 << " of " << all.size() << " local connections ended; open: "
      << testing::PrintToString(tunnel.fakes.localOpen());
  EXPECT_TRUE(eventually([&] { return tunnel.client->openDescriptors() == fdsBefore; }, 10s))
      << tunnel.client->openDescriptors() << " open, " << fdsBefore << " before";
  EXPECT_EQ(tunnel.client->err(), "");
}

TEST(Faults, PeersThatVanishWithoutAFinEndOnlyTheirStreams) {
  Tunnel tunnel;
  if (!tunnel.fakes.vanishSupported()) {
    GTEST_SKIP() << "making a socket vanish needs CAP_NET_ADMIN (TCP_REPAIR)";
  }
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.fakes.waitForLocalEnds(1, 10s));
  const size_t fdsBefore = tunnel.client->openDescriptors();

  // Both vanish while their streams are idle, so only keep-alive can notice (15 s idle, then a
  // probe that the peer's machine answers with a reset).
  const std::vector<std::string> healthy = healthyStreams(4, (1 << 20) / kScale);
  std::vector<std::string> all = {"vanish-1", "lvanish-2"};
  all.insert(all.end(), healthy.begin(), healthy.end());
  ASSERT_TRUE(tunnel.fakes.open(all));

  EXPECT_TRUE(tunnel.fakes.waitForGatewayEnds(all.size(), 60s)) << tunnel.fakes.gatewayEnds();
  expectComplete(tunnel.fakes, healthy);
  EXPECT_TRUE(tunnel.fakes.waitForLocalEnds(1 + all.size(), 60s))
      << tunnel.fakes.localEnds() - 1 << " of " << all.size() << " local connections ended; open: "
      << testing::PrintToString(tunnel.fakes.localOpen());
  EXPECT_TRUE(eventually([&] { return tunnel.client->openDescriptors() == fdsBefore; }, 10s))
      << tunnel.client->openDescriptors() << " open, " << fdsBefore << " before";
}

TEST(Faults, ASlowPublicClientDoesNotMakeTheClientBuffer) {
  Tunnel tunnel;
  const size_t size = (size_t{1} << 30) / kScale;
  std::atomic<bool> draining{false}, drained{false};
  std::atomic<size_t> received{0};
  tunnel.fakes.customGateway = [&](tcp::socket& s, const std::string& id) -> asio::awaitable<void> {
    co_await writeText(s, "GET /" + id + " HTTP/1.1\r\n\r\n");
    std::vector<char> buf(64 * 1024);
    asio::steady_timer pause(s.get_executor());
    // A little, then nothing for a while: the local server can write far faster meanwhile.
    for (size_t got = 0; got < (1 << 20);) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) co_return;
      got += n;
      received += n;
    }
    pause.expires_after(3s);
    co_await pause.async_wait(kNoThrow);
    draining = true;
    for (;;) {  // then slowly, one read at a time with a pause after each
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      received += n;
      if (ec) break;
      pause.expires_after(100us);
      co_await pause.async_wait(kNoThrow);
    }
    drained = true;
  };
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.fakes.waitForLocalEnds(1, 10s));
  const size_t rssBefore = tunnel.client->residentKiB();

  ASSERT_TRUE(tunnel.fakes.open({"slow-" + std::to_string(size) + "-7"}));
  const std::vector<std::string> healthy = healthyStreams(4, (1 << 20) / kScale);
  ASSERT_TRUE(tunnel.fakes.open(healthy));
  size_t rssMost = 0;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!drained && std::chrono::steady_clock::now() < deadline) {
    rssMost = std::max(rssMost, tunnel.client->residentKiB());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(drained) << received << " of " << size << " bytes";
  EXPECT_EQ(received, size + 19);  // the status line and blank line, then the body
  EXPECT_TRUE(tunnel.fakes.waitForGatewayEnds(healthy.size(), 30s));
  expectComplete(tunnel.fakes, healthy);
  // A client that buffered would hold most of the answer; this one holds a few buffers.
  EXPECT_LT(rssMost, rssBefore + 32 * 1024) << "RSS from " << rssBefore << " KiB";
  std::printf("slow reader of %zu MiB: RSS %zu KiB before, at most %zu KiB\n", size >> 20,
              rssBefore, rssMost);
}

}  // namespace
