// The store as it looks when a member dies or is cut off: a scripted store on loopback whose
// watch goes silent with its connection still open, and whose kept connections are all closed
// at once. The routes catch up all the same, and no call fails for want of tries.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <map>

#include "store/base64.h"
#include "cluster/cluster.h"
#include "store/etcd_client.h"
#include "common/no_throw.h"
#include "gateway/store/scripted_store.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

std::string putEvent(const std::string& key, const std::string& value, int revision) {
  return "{\"result\":{\"header\":{\"revision\":\"" + std::to_string(revision) +
         "\"},\"events\":[{\"kv\":{\"key\":\"" + base64Encode(key) + "\",\"value\":\"" +
         base64Encode(value) + "\",\"mod_revision\":\"" + std::to_string(revision) + "\"}}]}}\n";
}

struct SilentStore : testing::Test {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

TEST_F(SilentStore, AWatchThatHearsNothingForItsQuietLimitEnds) {
  ScriptedStore store(acceptor);
  store.watches = {{"{\"result\":{\"header\":{\"revision\":\"5\"},\"created\":true}}\n"}};
  asio::co_spawn(ctx, store.run(), asio::detached);
  EtcdClient client({address()}, 5s);
  auto call = std::make_shared<StreamedCall>();
  size_t batches = 0;
  std::optional<WatchEnd> ended;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    ended = co_await client.watch("/p/", 6, call, 300ms,
                                  [&](const std::vector<WatchEvent>&) { ++batches; });
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->quiet);
  EXPECT_FALSE(ended->cancelled);
  EXPECT_EQ(ended->error.text, "etcd /v3/watch: nothing came for 300 ms");
  EXPECT_EQ(batches, 1u);  // the store's word that it set the watch up
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(SilentStore, KeptConnectionsThatTheStoreClosedUseUpNoTries) {
  ScriptedStore store(acceptor);
  store.answer = [](const std::string&, const std::string&) {
    return std::string("{\"header\":{\"revision\":\"3\"}}");
  };
  asio::co_spawn(ctx, store.run(), asio::detached);
  // One endpoint: two tries, fewer than the connections kept.
  EtcdClient client({address()}, 5s);
  constexpr int kConcurrent = 5;
  std::optional<Result<std::optional<KeyValue>>> last;
  int failed = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    asio::experimental::channel<void(asio::error_code, bool)> done(ctx, kConcurrent);
    for (int i = 0; i < kConcurrent; ++i)
      asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        Result<std::optional<KeyValue>> got = co_await client.get("/p/x");
        done.try_send(asio::error_code{}, got.ok());
      }, asio::detached);
    for (int i = 0; i < kConcurrent; ++i) {
      auto [ec, ok] = co_await done.async_receive(kNoThrow);
      if (!ok) ++failed;
    }
    // The member goes away and comes back on the same address: every kept connection is closed.
    store.closeAll();
    last.emplace(co_await client.get("/p/x"));
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(store.open.size(), static_cast<size_t>(kConcurrent) + 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->ok()) << last->error().text;
}

TEST_F(SilentStore, RoutesCatchUpWhenTheWatchFallsSilentFromTheChangesTheyHad) {
  const std::string prefix = "/ombrelian-gateway/";
  ScriptedStore store(acceptor);
  store.answer = [&](const std::string& path, const std::string& body) -> std::string {
    if (path == "/v3/lease/grant") return "{\"ID\":\"77\",\"TTL\":\"3\"}";
    if (path == "/v3/lease/keepalive") return "{\"result\":{\"ID\":\"77\",\"TTL\":\"3\"}}";
    if (path == "/v3/kv/range" && body.find(base64Encode(prefix + "nodes/g1")) != std::string::npos)
      return oneKeyAnswer(prefix + "nodes/g1", "127.0.0.1:1", 77);
    if (path == "/v3/kv/range" && body.find("range_end") != std::string::npos)
      return "{\"header\":{\"revision\":\"10\"},\"kvs\":[{\"key\":\"" +
             base64Encode(prefix + "nodes/g2") + "\",\"value\":\"" + base64Encode("127.0.0.1:9") +
             "\",\"mod_revision\":\"4\"}]}";
    return "{\"header\":{\"revision\":\"10\"}}";  // a put, or a name that is not in the store
  };
  const std::string created = "{\"result\":{\"header\":{\"revision\":\"10\"},\"created\":true}}\n";
  // The first watch brings alpha and then nothing, while beta comes to be in the store.
  store.watches = {{created, putEvent(prefix + "names/alpha", "g2 1", 11)},
                   {created, putEvent(prefix + "names/beta", "g2 2", 12)}};
  asio::co_spawn(ctx, store.run(), asio::detached);
  ClusterSettings settings;
  settings.etcdEndpoints = {address()};
  settings.nodeName = "g1";
  settings.nodeAddress = "127.0.0.1:1";
  settings.leaseTtl = 3s;  // a margin of 1 s: the longest silence believed
  auto cluster = std::make_shared<Cluster>(ctx.get_executor(), settings, 0ms);
  auto registry = std::make_shared<Registry>();
  cluster->start(registry);
  std::optional<std::string> alpha, beta;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ctx);
    for (int i = 0; i < 100 && !beta; ++i) {
      pause.expires_after(50ms);
      (void)co_await pause.async_wait(kNoThrow);
      beta = co_await cluster->nodeAddressOf("beta");
    }
    alpha = co_await cluster->nodeAddressOf("alpha");
    co_await cluster->stop();
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(beta, "127.0.0.1:9");
  EXPECT_EQ(alpha, "127.0.0.1:9");
  ASSERT_GE(store.watchBodies.size(), 2u);
  EXPECT_NE(store.watchBodies[0].find("\"start_revision\":\"11\""), std::string::npos)
      << store.watchBodies[0];
  // Set up again from the last change it had, not from the start.
  EXPECT_NE(store.watchBodies[1].find("\"start_revision\":\"12\""), std::string::npos)
      << store.watchBodies[1];
  store.closeAll();
}

// A member that takes the connection and never answers (cut off from its cluster) costs the
// lease grant its try; the lease is counted from the try that the other member answered, so
// the node serves until two thirds of that lease, and no longer, when no renewal works.
TEST_F(SilentStore, ALeaseIsCountedFromTheTryThatTheStoreAnswered) {
  tcp::acceptor silentMember{ctx, {asio::ip::address_v4::loopback(), 0}};  // never accepts
  ScriptedStore store(acceptor);
  store.answer = [&](const std::string& path, const std::string& body) -> std::string {
    if (path == "/v3/lease/grant") return "{\"ID\":\"77\",\"TTL\":\"3\"}";
    const std::string nodeKey = "/ombrelian-gateway/nodes/g1";
    if (path == "/v3/kv/range" && body.find(base64Encode(nodeKey)) != std::string::npos)
      return oneKeyAnswer(nodeKey, "127.0.0.1:1", 77);
    if (path == "/v3/lease/keepalive")
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}";
    if (path == "/v3/kv/txn") return "{\"header\":{\"revision\":\"10\"},\"succeeded\":true}";
    return "{\"header\":{\"revision\":\"10\"}}";
  };
  store.watches = {{"{\"result\":{\"header\":{\"revision\":\"10\"},\"created\":true}}\n"}};
  asio::co_spawn(ctx, store.run(), asio::detached);
  ClusterSettings settings;
  settings.etcdEndpoints = {"127.0.0.1:" + std::to_string(silentMember.local_endpoint().port()),
                            address()};
  settings.nodeName = "g1";
  settings.nodeAddress = "127.0.0.1:1";
  settings.leaseTtl = 3s;  // fenced 2 s after the grant was sent; each try waits 500 ms
  auto cluster = std::make_shared<Cluster>(ctx.get_executor(), settings, 0ms);
  auto registry = std::make_shared<Registry>();
  const auto start = std::chrono::steady_clock::now();
  cluster->start(registry);
  std::optional<std::chrono::steady_clock::time_point> servedAt, fencedAt;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(ctx);
    for (int i = 0; i < 1000 && !fencedAt; ++i) {  // 5 s at most
      pause.expires_after(5ms);
      (void)co_await pause.async_wait(kNoThrow);
      if (cluster->serving() && !servedAt) servedAt = std::chrono::steady_clock::now();
      // Counted: the node may serve again, by a new lease, before the next look.
      if (cluster->counters.fencings > 0) fencedAt = std::chrono::steady_clock::now();
    }
    co_await cluster->stop();
    store.closeAll();
    ctx.stop();
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(servedAt && fencedAt);
  EXPECT_GE(*servedAt - start, 450ms);  // the silent member's try came first
  // 2 s from the answered try, less the way back of its answer; 1.5 s counted from the first.
  EXPECT_GE(*fencedAt - *servedAt, 1700ms);
  EXPECT_LE(*fencedAt - *servedAt, 2500ms);
}

// A call given a deadline fails at it, whatever it waits for: here each of three members takes
// the request and never answers, each try allowed 5 s by the client.
TEST_F(SilentStore, ACallWithADeadlineFailsAtItThoughEachTryMayWaitLonger) {
  ScriptedStore store(acceptor);
  store.answer = [](const std::string&, const std::string&) { return std::string(); };
  asio::co_spawn(ctx, store.run(), asio::detached);
  EtcdClient client({address(), address(), address()}, 5s);
  using Call = std::function<asio::awaitable<Status>(CallDeadline)>;
  struct Case {
    const char* what;
    Call call;
  };
  const Case cases[] = {
      {"create if absent",
       [&](CallDeadline until) -> asio::awaitable<Status> {
         Result<Claim> claim = co_await client.createIfAbsent("/p/a", "v", 7, until);
         co_return claim.ok() ? Status() : claim.error();
       }},
      {"replace if unchanged",
       [&](CallDeadline until) -> asio::awaitable<Status> {
         Result<bool> replaced = co_await client.replaceIfUnchanged("/p/a", "v", 7, 3, until);
         co_return replaced.ok() ? Status() : replaced.error();
       }},
      {"revoke a lease",
       [&](CallDeadline until) -> asio::awaitable<Status> {
         co_return co_await client.revokeLease(7, until);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status failed;
    std::chrono::steady_clock::duration took{};
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      failed = co_await c.call(start + 300ms);
      took = std::chrono::steady_clock::now() - start;
      ctx.stop();
    }, asio::detached);
    ctx.restart();
    ctx.run_for(10s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->text.find("no answer"), std::string::npos) << failed->text;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 600ms);
  }
  store.closeAll();
}

}  // namespace
}  // namespace gateway
