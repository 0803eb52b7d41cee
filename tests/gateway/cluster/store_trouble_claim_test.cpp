// A registration's claim of its name while the store is in trouble, against a scripted store on
// loopback that keeps one name and its leases and fails every call for a while, as a member
// without a leader does: the claim rides the trouble out, or is refused once it lasts a lease.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <optional>

#include "store/base64.h"
#include "cluster/cluster.h"
#include "store/json.h"
#include "common/no_throw.h"
#include "gateway/store/scripted_store.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a member answers while it has no leader.
std::string noLeader() {
  const std::string body =
      "{\"error\":\"etcdserver: no leader\",\"code\":14,\"message\":\"etcdserver: no leader\"}";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string quoted(int64_t n) { return "\"" + std::to_string(n) + "\""; }

// One name's worth of the store: leases granted, renewed and revoked, the node's key and the
// name created, replaced or deleted by transactions. Until `failUntil` every call fails; a
// transaction that lands then does so unanswered. Until `deletesFailUntil` deletes fail, as the
// store paused for them. From `silentFrom` on, transactions get no answer at all.
struct NameStore {
  Clock::time_point failUntil{}, deletesFailUntil{};
  Clock::time_point silentFrom = Clock::time_point::max();
  bool aFailedTransactionLands = false;
  std::optional<KeyValue> name;
  int64_t nodeLease = 0;  // the node key's, once the node announced itself
  int64_t revision = 10, nextLease = 77;
  int transactions = 0, deletes = 0;
  std::vector<int64_t> revoked;  // leases given back, each with the name if it was bound to it
  bool silentRevokes = false;

  std::string header() const { return "{\"header\":{\"revision\":" + quoted(revision) + "}"; }

  std::string answer(const std::string& path, const std::string& body) {
    const bool failing = Clock::now() < failUntil;
    Result<JsonValue> request = parseJson(body);
    if (!request.ok()) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    if (failing && !(path == "/v3/kv/txn" && aFailedTransactionLands && transactions == 0))
      return noLeader();
    if (path == "/v3/lease/grant")
      return "{\"ID\":" + quoted(nextLease++) +
             ",\"TTL\":" + quoted(request.value().integerAt("TTL")) + "}";
    if (path == "/v3/lease/keepalive")
      return "{\"result\":{\"ID\":" + quoted(request.value().integerAt("ID")) + ",\"TTL\":\"6\"}}";
    if (path == "/v3/lease/revoke") {
      if (silentRevokes) return "";
      revoked.push_back(request.value().integerAt("ID"));
      if (name && name->lease == revoked.back()) name.reset();
      return header() + "}";
    }
    const std::string nodeKey = "/ombrelian-gateway/nodes/g1";
    if (path == "/v3/kv/range" && nodeLease != 0 &&
        base64Decode(request.value().textAt("key")) == nodeKey)
      return oneKeyAnswer(nodeKey, "127.0.0.1:1", nodeLease);
    if (path != "/v3/kv/txn") return header() + "}";  // the routes
    if (Clock::now() >= silentFrom) return "";
    const JsonValue& compare = request.value().find("compare")->items.front();
    // The node's key: always free.
    if (base64Decode(compare.textAt("key")) == nodeKey) {
      nodeLease = request.value().find("success")->items.front().find("request_put")->integerAt(
          "lease");
      return header() + ",\"succeeded\":true}";
    }
    ++transactions;
    if (request.value().find("success")->items.front().find("request_delete_range")) {
      ++deletes;
      if (Clock::now() < deletesFailUntil) return noLeader();
      const bool matches = name && name->value == *base64Decode(compare.textAt("value"));
      if (matches) {
        name.reset();
        ++revision;
      }
      return header() + (matches ? ",\"succeeded\":true}" : "}");
    }
    const JsonValue& put = *request.value().find("success")->items.front().find("request_put");
    const bool creates = compare.textAt("target") == "CREATE";
    const bool matches =
        creates ? !name : name && name->modRevision == compare.integerAt("mod_revision");
    if (matches) {
      name = KeyValue{*base64Decode(put.textAt("key")), *base64Decode(put.textAt("value")),
                      put.integerAt("lease"), ++revision};
    }
    if (failing) return noLeader();  // it landed all the same
    if (matches) return header() + ",\"succeeded\":true}";
    if (!creates || !name) return header() + "}";
    return header() + ",\"responses\":[{\"response_range\":{\"kvs\":[{\"key\":\"" +
           base64Encode(name->key) + "\",\"value\":\"" + base64Encode(name->value) +
           "\",\"lease\":" + quoted(name->lease) + ",\"mod_revision\":" +
           quoted(name->modRevision) + "}]}}]}";
  }
};

// A node of one, on the scripted store.
struct NodeOnStore {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  ScriptedStore scripted{acceptor};
  NameStore store;
  std::shared_ptr<Cluster> cluster;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();

  // `endpoints` names the store that many times, as a cluster of that many members.
  void startNode(std::chrono::seconds lease, size_t endpoints = 1) {
    scripted.answer = [this](const std::string& path, const std::string& body) {
      return store.answer(path, body);
    };
    scripted.watches = {{"{\"result\":{\"header\":{\"revision\":\"10\"},\"created\":true}}\n"}};
    asio::co_spawn(ctx, scripted.run(), asio::detached);
    ClusterSettings settings;
    settings.etcdEndpoints.assign(
        endpoints, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    settings.nodeName = "g1";
    settings.nodeAddress = "127.0.0.1:1";
    settings.leaseTtl = lease;
    cluster = std::make_shared<Cluster>(ctx.get_executor(), settings, 0ms);
    cluster->start(registry);
  }

  // Claims "alpha" once `beforeClaim` had its turn, after the node serves when `whenServing`;
  // how long the claim took, what it was refused with, and the name in the store then (the
  // node's stop gives its lease back, and the name with it).
  struct Claimed {
    std::optional<NameRefusal> refusal;
    Clock::duration took{};
    std::optional<KeyValue> held;
  };
  Claimed claim(bool whenServing, const std::function<void()>& beforeClaim) {
    std::optional<Claimed> claimed;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(ctx);
      for (int i = 0; whenServing && !cluster->serving() && i < 100; ++i) {
        pause.expires_after(20ms);
        (void)co_await pause.async_wait(kNoThrow);
      }
      beforeClaim();
      auto tunnel = std::make_shared<Tunnel>(tcp::socket(ctx));
      tunnel->subdomain = "alpha";
      const Clock::time_point start = Clock::now();
      std::optional<NameRefusal> refusal = co_await cluster->claimName(tunnel);
      claimed = Claimed{refusal, Clock::now() - start, store.name};
      co_await cluster->stop();
      scripted.closeAll();
      acceptor.close();
      ctx.stop();
    }, asio::detached);
    ctx.run_for(20s);
    EXPECT_TRUE(claimed.has_value()) << "the claim never ended";
    return claimed.value_or(Claimed{NameRefusal{Refusal::kClusterStore, "none"}, {}, {}});
  }
};

TEST(StoreTroubleClaim, AClaimRidesOutAStoreWithoutALeaderForAWhile) {
  struct Case {
    const char* what;
    bool nodeServesFirst;
  };
  for (const Case& c : {Case{"while the node serves", true},
                        Case{"before the node has its first lease", false}}) {
    SCOPED_TRACE(c.what);
    NodeOnStore node;
    if (!c.nodeServesFirst) node.store.failUntil = Clock::now() + 700ms;  // its grants fail
    node.startNode(3s);
    NodeOnStore::Claimed claimed = node.claim(c.nodeServesFirst, [&] {
      if (c.nodeServesFirst) node.store.failUntil = Clock::now() + 700ms;
    });
    EXPECT_FALSE(claimed.refusal.has_value()) << claimed.refusal->reason;
    EXPECT_GE(claimed.took, 600ms);
    ASSERT_TRUE(claimed.held.has_value());
    EXPECT_EQ(claimed.held->key, "/ombrelian-gateway/names/alpha");
    EXPECT_EQ(claimed.held->lease, 77);
  }
}

TEST(StoreTroubleClaim, ATryThatLandedUnansweredBeforeTheNodeWasFencedMovesToItsNewLease) {
  NodeOnStore node;
  node.store.aFailedTransactionLands = true;
  // A revoke of the fenced lease would free the name and leave nothing to move.
  node.store.silentRevokes = true;
  node.startNode(6s);  // fenced 4 s after its last renewal
  NodeOnStore::Claimed claimed =
      node.claim(true, [&] { node.store.failUntil = Clock::now() + 4300ms; });
  EXPECT_FALSE(claimed.refusal.has_value()) << claimed.refusal->reason;
  EXPECT_EQ(node.cluster->counters.fencings, 1u);
  EXPECT_EQ(node.store.transactions, 3);  // landed unanswered, found as its own, moved
  ASSERT_TRUE(claimed.held.has_value());
  EXPECT_EQ(claimed.held->value.rfind("g1 ", 0), 0u) << claimed.held->value;
  EXPECT_EQ(claimed.held->lease, 78);  // the second lease, the one the node holds now
}

// A tunnel's end while the store fails its deletes: the release is sent again until it lands,
// and meanwhile a claim of this node takes over the value its ended tunnel left.
TEST(StoreTroubleClaim, AReleaseIsSentAgainAndTheNodeTakesBackWhatItsEndedTunnelLeft) {
  NodeOnStore node;
  node.startNode(6s);
  std::optional<NameRefusal> first, second;
  std::string leftBehind, takenOver;
  int triesWhileFailing = 0;
  bool freedAtLast = false;
  asio::co_spawn(node.ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(node.ctx);
    for (int i = 0; !node.cluster->serving() && i < 100; ++i) {
      pause.expires_after(20ms);
      (void)co_await pause.async_wait(kNoThrow);
    }
    auto ended = std::make_shared<Tunnel>(tcp::socket(node.ctx));
    ended->subdomain = "alpha";
    first = co_await node.cluster->claimName(ended);
    if (node.store.name) leftBehind = node.store.name->value;
    node.store.deletesFailUntil = Clock::now() + 1h;
    node.cluster->releaseName(ended);
    pause.expires_after(700ms);
    (void)co_await pause.async_wait(kNoThrow);
    triesWhileFailing = node.store.deletes;
    auto next = std::make_shared<Tunnel>(tcp::socket(node.ctx));
    next->subdomain = "alpha";
    second = co_await node.cluster->claimName(next);
    if (node.store.name) takenOver = node.store.name->value;
    // Its own release fails for a while, then lands.
    node.store.deletesFailUntil = Clock::now() + 500ms;
    node.cluster->releaseName(next);
    for (int i = 0; node.store.name && i < 150; ++i) {
      pause.expires_after(20ms);
      (void)co_await pause.async_wait(kNoThrow);
    }
    freedAtLast = !node.store.name.has_value();
    co_await node.cluster->stop();
    node.scripted.closeAll();
    node.acceptor.close();
    node.ctx.stop();
  }, asio::detached);
  node.ctx.run_for(20s);
  EXPECT_FALSE(first.has_value());
  EXPECT_GE(triesWhileFailing, 3) << "the failed release was not sent again";
  EXPECT_FALSE(second.has_value()) << second->reason;
  EXPECT_FALSE(leftBehind.empty());
  EXPECT_FALSE(takenOver.empty());
  EXPECT_NE(takenOver, leftBehind);  // the new tunnel's own value
  EXPECT_TRUE(freedAtLast) << "the release never landed";
}

TEST(StoreTroubleClaim, AClaimIsRefusedOnceTheTroubleLastsALease) {
  NodeOnStore node;
  node.startNode(2s);
  NodeOnStore::Claimed claimed =
      node.claim(true, [&] { node.store.failUntil = Clock::now() + 1h; });
  ASSERT_TRUE(claimed.refusal.has_value());
  EXPECT_EQ(claimed.refusal->cause, kNoStoreCause);
  EXPECT_EQ(claimed.refusal->reason, kNoStoreReason);
  EXPECT_GE(claimed.took, 2s);
  EXPECT_LT(claimed.took, 4s);
  EXPECT_FALSE(claimed.held.has_value());
}

// A node fenced while the store was away forgets its lease, but the store may still hold it, and
// the names bound to it, for a whole lease once it is back: the node gives it back as soon as it
// reaches the store again, before it serves under the new one. A store that does not answer
// the revoke holds the node back no longer than a short try.
TEST(StoreTroubleClaim, AFencedNodeRevokesTheLeaseItLostOnceItReachesTheStoreAgain) {
  struct Case {
    const char* what;
    bool revokeAnswered;
  };
  for (const Case& c : {Case{"the store answers the revoke", true},
                        Case{"the store never answers the revoke", false}}) {
    SCOPED_TRACE(c.what);
    NodeOnStore node;
    node.store.silentRevokes = !c.revokeAnswered;
    node.startNode(3s);  // fenced 2 s after its last renewal
    std::optional<NameRefusal> refusal{NameRefusal{Refusal::kClusterStore, "not claimed"}};
    std::optional<Clock::duration> backAfter;
    asio::co_spawn(node.ctx, [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(node.ctx);
      for (int i = 0; !node.cluster->serving() && i < 100; ++i) {
        pause.expires_after(20ms);
        (void)co_await pause.async_wait(kNoThrow);
      }
      auto tunnel = std::make_shared<Tunnel>(tcp::socket(node.ctx));
      tunnel->subdomain = "alpha";
      refusal = co_await node.cluster->claimName(tunnel);
      node.store.failUntil = Clock::now() + 2500ms;
      for (int i = 0; node.cluster->counters.fencings == 0 && i < 300; ++i) {
        pause.expires_after(10ms);
        (void)co_await pause.async_wait(kNoThrow);
      }
      for (int i = 0; !node.cluster->serving() && i < 300; ++i) {
        pause.expires_after(10ms);
        (void)co_await pause.async_wait(kNoThrow);
      }
      if (node.cluster->serving()) backAfter = Clock::now() - node.store.failUntil;
      co_await node.cluster->stop();
      node.scripted.closeAll();
      node.acceptor.close();
      node.ctx.stop();
    }, asio::detached);
    node.ctx.run_for(20s);
    EXPECT_FALSE(refusal.has_value());
    EXPECT_EQ(node.cluster->counters.fencings, 1u);
    // Serving again within a grant's retry and the revoke's short try of the store's return.
    ASSERT_TRUE(backAfter.has_value());
    EXPECT_LT(*backAfter, 1500ms);
    if (c.revokeAnswered) {
      // The fenced lease, then the new one when the node stopped.
      EXPECT_EQ(node.store.revoked, (std::vector<int64_t>{77, 78}));
      EXPECT_FALSE(node.store.name.has_value()) << node.store.name->value;
    } else {
      ASSERT_TRUE(node.store.name.has_value());
      EXPECT_EQ(node.store.name->lease, 77);  // left to lapse with it
    }
  }
}

// A store that takes each transaction and never answers holds every call for the client's limit
// and each member tried after it; the refusal still comes when the lease's time is up, not a
// call's length later.
TEST(StoreTroubleClaim, AStoreThatNeverAnswersIsRefusedAtTheDeadlineNotAfterIt) {
  NodeOnStore node;
  // A call tries each of three members and one more, each waiting half the margin (500 ms of a
  // 3 s lease): 2 s a call, so the second call is still waiting when the 3 s are up.
  node.startNode(3s, 3);
  NodeOnStore::Claimed claimed = node.claim(true, [&] { node.store.silentFrom = Clock::now(); });
  ASSERT_TRUE(claimed.refusal.has_value());
  EXPECT_EQ(claimed.refusal->reason, kNoStoreReason);
  EXPECT_GE(claimed.took, 3s);
  EXPECT_LT(claimed.took, 3s + 300ms);
  EXPECT_EQ(node.cluster->counters.fencings, 0u);  // the lease was renewed all along
}

}  // namespace
}  // namespace gateway
