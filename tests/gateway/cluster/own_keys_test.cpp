// A node's watch of the names it holds, against a scripted store on loopback whose later watches
// bring a deletion of the node's one name: the tunnel ends only when the store, asked after the
// claim, no longer holds the name for it; a deletion from before the claim (a watch that is
// behind) leaves it be. A deleted name that the watch saw held for a token is not kept for it
// by the cluster here: the tunnel's own end keeps it, in the registry, and a claim may take it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <optional>

#include "cluster/cluster.h"
#include "common/no_throw.h"
#include "gateway/store/scripted_store.h"
#include "store/base64.h"
#include "store/json.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr char kNameKey[] = "/ombrelian-gateway/names/alpha";
constexpr char kNodeKey[] = "/ombrelian-gateway/nodes/g1";

TEST(OwnKeys, ATunnelEndsOnlyWhenTheStoreNoLongerHoldsItsName) {
  struct Case {
    const char* what;
    std::optional<std::string> storedNow;  // the name's value when asked; "": the node's own
    bool ends;
    bool forToken = false;  // the watch brings a value held for a token before the deletion
  };
  const Case cases[] = {
      {"deleted", std::nullopt, true},
      {"rewritten", "g2 00000000000000aa 1", true},
      {"a deletion from before the claim", "", false},
      {"deleted after a value held for a token", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx{1};
    tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
    ScriptedStore store(acceptor);
    std::string claimed;  // the value the node wrote under the name
    int asked = 0;        // how often the node asked for the name alone
    store.answer = [&](const std::string& path, const std::string& body) -> std::string {
      if (path == "/v3/lease/grant") return R"({"ID":"77","TTL":"3"})";
      if (path == "/v3/lease/keepalive") return R"({"result":{"ID":"77","TTL":"3"}})";
      Result<JsonValue> request = parseJson(body);
      if (path == "/v3/kv/txn") {
        const JsonValue& put = *request.value().find("success")->items.front().find("request_put");
        if (*base64Decode(put.textAt("key")) == kNameKey) claimed = *base64Decode(put.textAt("value"));
        return R"({"header":{"revision":"11"},"succeeded":true})";
      }
      if (path == "/v3/kv/range" && !request.value().find("range_end")) {
        const std::string key = *base64Decode(request.value().textAt("key"));
        if (key == kNodeKey) return oneKeyAnswer(kNodeKey, "127.0.0.1:1", 77);
        ++asked;
        if (!c.storedNow) return R"({"header":{"revision":"12"}})";
        return oneKeyAnswer(kNameKey, c.storedNow->empty() ? claimed : *c.storedNow, 77);
      }
      return R"({"header":{"revision":"10"}})";  // the whole read: nothing yet
    };
    const std::string created = R"({"result":{"header":{"revision":"10"},"created":true}})" "\n";
    const std::string deleted = R"({"result":{"header":{"revision":"12"},"events":[{"type":"DELETE","kv":{"key":")" +
                                base64Encode(kNameKey) + R"(","mod_revision":"12"}}]}})" "\n";
    const std::string forToken = R"({"result":{"header":{"revision":"11"},"events":[{"kv":{"key":")" +
                                 base64Encode(kNameKey) + R"(","value":")" +
                                 base64Encode("g1 00000000000000aa 1 for " + std::string(64, 'e')) +
                                 R"(","lease":"77","mod_revision":"11"}}]}})" "\n";
    // The first watch brings nothing; the ones set up again after its quiet second, the deletion.
    store.watches = {{created}, {created, deleted}};
    if (c.forToken) store.watches = {{created}, {created, forToken, deleted}};
    asio::co_spawn(ctx, store.run(), asio::detached);
    ClusterSettings settings;
    settings.etcdEndpoints = {"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
    settings.nodeName = "g1";
    settings.nodeAddress = "127.0.0.1:1";
    settings.leaseTtl = 3s;
    auto cluster = std::make_shared<Cluster>(ctx.get_executor(), settings, 10s);
    auto registry = std::make_shared<Registry>();
    cluster->start(registry);
    auto tunnel = std::make_shared<Tunnel>(tcp::socket(ctx, tcp::v4()));
    bool ended = false, servedOn = false;
    std::optional<NameRefusal> claimedAgain{NameRefusal{Refusal::kClusterStore, "not asked"}};
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(ctx);
      for (int i = 0; !cluster->serving() && i < 100; ++i) {
        pause.expires_after(20ms);
        (void)co_await pause.async_wait(kNoThrow);
      }
      EXPECT_FALSE(registry->reserve(tunnel, "alpha").has_value());
      std::optional<NameRefusal> refused = co_await cluster->claimName(tunnel);
      EXPECT_FALSE(refused.has_value());
      // Two more watches at most: the deletion came and the store was asked.
      for (int i = 0; i < 125 && tunnel->control.is_open(); ++i) {
        pause.expires_after(20ms);
        (void)co_await pause.async_wait(kNoThrow);
      }
      ended = !tunnel->control.is_open();
      servedOn = cluster->serving();
      if (c.forToken) {
        auto next = std::make_shared<Tunnel>(tcp::socket(ctx, tcp::v4()));
        next->subdomain = "alpha";
        claimedAgain = co_await cluster->claimName(next);
      }
      co_await cluster->stop();
      store.closeAll();
      acceptor.close();
    }, asio::detached);
    ctx.run_for(10s);
    EXPECT_EQ(ended, c.ends);
    EXPECT_GE(asked, 1) << "the node never asked the store about its name";
    EXPECT_EQ(claimed.rfind("g1 ", 0), 0u) << claimed;
    EXPECT_TRUE(servedOn) << "only the tunnel ends, not the node's serving";
    if (c.forToken) {
      EXPECT_FALSE(claimedAgain.has_value()) << claimedAgain->reason;
    }
  }
}

}  // namespace
}  // namespace gateway
