// The store's calls against a real etcd (tests/gateway/cluster/with_etcd.sh starts one and
// names it in ETCD_ENDPOINT): leases and their loss, names created only when absent, conditional
// takeover and delete, range, and a watch that sees changes as they happen.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/detached.hpp>
#include <cstdlib>

#include "store/etcd_client.h"
#include "common/no_throw.h"
#include "core/secrets.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

// Runs the client against a live etcd, under a key prefix made anew for each test so that keys of
// other runs stay out of sight. A test hands its coroutines to run(), which drives the fixture's
// one io_context until the call ends and gives the result back as a plain value. Leases are
// granted first, because creates and takeovers carry a lease id. The watch test spawns its reader
// and writer on the context itself, since both must be under way together.
struct EtcdTest : testing::Test {
  void SetUp() override {
    const char* endpoint = std::getenv("ETCD_ENDPOINT");
    // Checked before the vector below is built, as a std::string made from a null pointer is
    // undefined. Skipping in SetUp also skips the test's body, so client is not used while null.
    if (!endpoint) GTEST_SKIP() << "no ETCD_ENDPOINT: run through with_etcd.sh";
    client = std::make_unique<EtcdClient>(std::vector<std::string>{"127.0.0.1:1", endpoint}, 2s);
    prefix = "/test-" + newSecretId() + "/";
  }
  // Runs a coroutine to its end on the test's context.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::optional<T> done;
    // detached drops an exception thrown by the work; done then stays empty and the caller gets
    // the error below.
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { done.emplace(co_await std::move(work)); },
                   asio::detached);
    // A context that ran out of work stays stopped and would run nothing more; restart() clears
    // that, so one test can call run() many times.
    ctx.restart();
    ctx.run_for(20s);
    // T must be constructible from Error, as Result and Status both are.
    if (!done) return T(Error{"the call did not end"});
    return std::move(*done);
  }
  asio::io_context ctx{1};
  std::unique_ptr<EtcdClient> client;
  std::string prefix;
};

TEST_F(EtcdTest, ANameIsCreatedOnceAndItsHolderIsToldToTheOthers) {
  // The first endpoint refuses connections: every call goes on to the next.
  Result<int64_t> a = run(client->grantLease(5s));
  // One lease for each claimant, so the lease reported for the holder can be told from the one the
  // loser offered.
  Result<int64_t> b = run(client->grantLease(5s));
  ASSERT_TRUE(a.ok()) << a.error().text;
  ASSERT_TRUE(b.ok());
  Result<Claim> first = run(client->createIfAbsent(prefix + "demo", "node-a", a.value()));
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(first.value().created);
  Result<Claim> second = run(client->createIfAbsent(prefix + "demo", "node-b", b.value()));
  // Losing the name is an answer, not a failure: ok() holds, created is false, and holder carries
  // the present value, lease and revision.
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value().created);
  ASSERT_TRUE(second.value().holder.has_value());
  EXPECT_EQ(second.value().holder->value, "node-a");
  EXPECT_EQ(second.value().holder->lease, a.value());

  // A takeover holds only against the change it read.
  const int64_t read = second.value().holder->modRevision;
  // One below the real revision plays a claimant that read an older state. It is refused and
  // node-a stays; the same call with the right revision then succeeds.
  Result<bool> stale = run(client->replaceIfUnchanged(prefix + "demo", "node-b", b.value(), read - 1));
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(stale.value());
  Result<bool> taken = run(client->replaceIfUnchanged(prefix + "demo", "node-b", b.value(), read));
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken.value());

  // A delete by the old holder leaves the new holder's key alone.
  Result<bool> oldDelete = run(client->deleteIfValue(prefix + "demo", "node-a"));
  ASSERT_TRUE(oldDelete.ok());
  EXPECT_FALSE(oldDelete.value());
  Result<RangeAnswer> all = run(client->range(prefix));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().kvs.size(), 1u);
  EXPECT_EQ(all.value().kvs[0].value, "node-b");
  EXPECT_GT(all.value().revision, 0);
  Result<bool> deleted = run(client->deleteIfValue(prefix + "demo", "node-b"));
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted.value());
  EXPECT_TRUE(run(client->range(prefix)).value().kvs.empty());
}

TEST_F(EtcdTest, AKeptAliveLeaseLastsAndALostOneAnswersWithNoTimeLeft) {
  Result<int64_t> lease = run(client->grantLease(2s));
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(run(client->createIfAbsent(prefix + "kept", "n", lease.value())).value().created);
  Result<int64_t> renewed = run(client->keepAlive(lease.value()));
  ASSERT_TRUE(renewed.ok()) << renewed.error().text;
  EXPECT_EQ(renewed.value(), 2);
  Status revoked = run(client->revokeLease(lease.value()));
  // A Status is true when it holds an error, so false means the revoke went through.
  EXPECT_FALSE(revoked);
  Result<int64_t> lost = run(client->keepAlive(lease.value()));
  // A lost lease comes back as success with 0 seconds, so a caller must look at the value and not
  // only at ok().
  ASSERT_TRUE(lost.ok()) << lost.error().text;
  EXPECT_EQ(lost.value(), 0);
  EXPECT_TRUE(run(client->range(prefix)).value().kvs.empty());  // its keys went with it
}

TEST_F(EtcdTest, AnExpiredLeaseFreesItsNames) {
  Result<int64_t> lease = run(client->grantLease(1s));
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(run(client->createIfAbsent(prefix + "x", "n", lease.value())).value().created);
  bool gone = false;
  // Expiry happens on etcd's side at a moment the test cannot know, so it polls: up to 40 pauses
  // of 100 ms, about 4 seconds plus the calls, for a lease of 1 second.
  for (int i = 0; i < 40 && !gone; ++i) {
    asio::steady_timer pause(ctx, 100ms);
    ctx.restart();
    pause.wait();
    gone = run(client->range(prefix)).value().kvs.empty();
  }
  EXPECT_TRUE(gone);
}

TEST_F(EtcdTest, AWatchSeesPutsAndDeletesAsTheyHappen) {
  // The revision is read before anything is written. A watch from the next one gives the writer's
  // changes even if they land before the watch is set up.
  Result<RangeAnswer> before = run(client->range(prefix));
  ASSERT_TRUE(before.ok());
  auto call = std::make_shared<StreamedCall>();
  std::vector<WatchEvent> seen;
  std::optional<WatchEnd> ended;
  EtcdClient writer({std::getenv("ETCD_ENDPOINT")}, 2s);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    ended = co_await client->watch(prefix, before.value().revision + 1, call, 30s,
                                   [&](const std::vector<WatchEvent>& events) {
                                     seen.insert(seen.end(), events.begin(), events.end());
                                     // The writer makes three changes, two creates and a delete,
                                     // so the third event is the last to wait for; stopping the
                                     // call lets watch() return and fill ended.
                                     if (seen.size() >= 3) call->stop();
                                   });
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    Result<int64_t> lease = co_await writer.grantLease(5s);
    if (!lease.ok()) co_return;
    (void)co_await writer.createIfAbsent(prefix + "a", "node-1", lease.value());
    (void)co_await writer.createIfAbsent(prefix + "b", "node-2", lease.value());
    (void)co_await writer.deleteIfValue(prefix + "a", "node-1");
  }, asio::detached);
  ctx.restart();
  ctx.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(seen.size(), 3u) << ended->error.text;
  // Events come in the order of the writes, not of the keys: the delete of a is last although a
  // sorts before b.
  EXPECT_FALSE(seen[0].deleted);
  EXPECT_EQ(seen[0].kv.key, prefix + "a");
  EXPECT_EQ(seen[0].kv.value, "node-1");
  EXPECT_EQ(seen[1].kv.key, prefix + "b");
  EXPECT_TRUE(seen[2].deleted);
  EXPECT_EQ(seen[2].kv.key, prefix + "a");
}

TEST_F(EtcdTest, AnUnreachableStoreIsAnErrorInBoundedTime) {
  EtcdClient nowhere({"127.0.0.1:1"}, 1s);
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> lease = run(nowhere.grantLease(5s));
  EXPECT_FALSE(lease.ok());
  // run() would give an error of its own after 20 seconds, so the time is what shows that the
  // client itself gave up, within reach of its 1 second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace gateway
