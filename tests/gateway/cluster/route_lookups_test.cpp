// The bounded lookups of names while the route watch is down, against an asker that records
// each call and answers after a pause, as the store does: one call per name however many
// visitors wait for it, none for a name the store just did not have, none past the bound.
#include "cluster/route_lookups.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <vector>

#include "common/no_throw.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

// The store as the lookups see it: each ask takes `pause`, and names in `held` have a node.
struct RecordingStore {
  explicit RecordingStore(asio::io_context& c) : ctx(c) {}
  asio::io_context& ctx;
  std::map<std::string, std::string> held;
  std::chrono::milliseconds pause = 50ms;
  std::vector<std::string> asked;
  size_t mostAtOnce = 0, atOnce = 0;

  RouteLookups::Ask askFor(const std::string& name) {
    return [this, name]() -> asio::awaitable<std::optional<std::string>> {
      asked.push_back(name);
      mostAtOnce = std::max(mostAtOnce, ++atOnce);
      asio::steady_timer wait(ctx, pause);
      (void)co_await wait.async_wait(kNoThrow);
      --atOnce;
      auto it = held.find(name);
      co_return it == held.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
};

// Starts one lookup per name in `names` at once, then, `later` after the first answers, the
// names in `again`; what each lookup got, in the order they were started.
std::vector<LookedUp> lookUpAll(asio::io_context& ctx, RouteLookups& lookups, RecordingStore& store,
                                const std::vector<std::string>& names,
                                std::chrono::milliseconds later = 0ms,
                                const std::vector<std::string>& again = {}) {
  std::vector<LookedUp> got(names.size() + again.size());
  size_t pending = got.size();
  auto start = [&](size_t at, const std::string& name) {
    asio::co_spawn(
        ctx,
        [&, at, name]() -> asio::awaitable<void> {
          RouteLookups::Ask ask = store.askFor(name);  // no temporary in a co_await statement
          got[at] = co_await lookups.nodeOf(name, std::move(ask));
          --pending;
        },
        asio::detached);
  };
  for (size_t i = 0; i < names.size(); ++i) start(i, names[i]);
  if (!again.empty()) {
    ctx.restart();
    ctx.run_for(store.pause + 20ms);
    asio::steady_timer wait(ctx, later);
    wait.wait();
    for (size_t i = 0; i < again.size(); ++i) start(names.size() + i, again[i]);
  }
  for (int i = 0; pending > 0 && i < 500; ++i) {
    ctx.restart();  // a run that found no work left stopped the context
    ctx.run_for(10ms);
  }
  EXPECT_EQ(pending, 0u) << "lookups never ended";
  return got;
}

TEST(RouteLookups, OneCallPerNameThatEveryVisitorOfItShares) {
  asio::io_context ctx{1};
  RouteLookups lookups(ctx.get_executor(), LookupLimits{});
  RecordingStore store(ctx);
  store.held = {{"alpha", "n2"}};
  std::vector<LookedUp> got =
      lookUpAll(ctx, lookups, store, {"alpha", "alpha", "beta", "alpha", "beta", "beta"});
  EXPECT_EQ(store.asked, (std::vector<std::string>{"alpha", "beta"}));
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(got[i].node, std::optional<std::string>("n2")) << i;
  for (size_t i : {2u, 4u, 5u}) EXPECT_EQ(got[i].node, std::nullopt) << i;
  for (const LookedUp& g : got) EXPECT_FALSE(g.refused);
  EXPECT_EQ(lookups.inFlight(), 0u);
}

TEST(RouteLookups, ANameTheStoreDidNotHaveIsNotAskedAgainForAWhile) {
  struct Case {
    const char* what;
    std::chrono::milliseconds later;
    std::vector<std::string> expectedAsks;
  };
  const Case cases[] = {
      {"asked again at once", 0ms, {"gamma", "alpha", "alpha"}},
      {"asked again after the memory", 1200ms, {"gamma", "alpha", "gamma", "alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx{1};
    RouteLookups lookups(ctx.get_executor(), LookupLimits{.remembered = 1000ms});
    RecordingStore store(ctx);
    store.held = {{"alpha", "n2"}};
    std::vector<LookedUp> got =
        lookUpAll(ctx, lookups, store, {"gamma", "alpha"}, c.later, {"gamma", "alpha"});
    EXPECT_EQ(store.asked, c.expectedAsks);
    EXPECT_EQ(got[2].node, std::nullopt);
    EXPECT_FALSE(got[2].refused);
    EXPECT_EQ(got[3].node, std::optional<std::string>("n2"));  // a known name is asked again
  }
}

TEST(RouteLookups, PastTheBoundANameIsUnknownAtOnceAndTheStoreIsNotAsked) {
  asio::io_context ctx{1};
  RouteLookups lookups(ctx.get_executor(), LookupLimits{.mostAtOnce = 3});
  RecordingStore store(ctx);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
  std::vector<LookedUp> got = lookUpAll(ctx, lookups, store, names);
  EXPECT_EQ(store.asked, (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(store.mostAtOnce, 3u);
  size_t refused = 0;
  for (const LookedUp& g : got) refused += g.refused ? 1 : 0;
  EXPECT_EQ(refused, 37u);
  // Once they are answered, the bound has room again.
  std::vector<LookedUp> next = lookUpAll(ctx, lookups, store, {"n39"});
  EXPECT_FALSE(next[0].refused);
  EXPECT_EQ(store.asked.back(), "n39");
}

TEST(RouteLookups, TheMemoryOfUnknownNamesIsBounded) {
  asio::io_context ctx{1};
  RouteLookups lookups(ctx.get_executor(), LookupLimits{.mostAtOnce = 100, .mostRemembered = 4});
  RecordingStore store(ctx);
  store.pause = 1ms;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
  (void)lookUpAll(ctx, lookups, store, names);
  store.asked.clear();
  (void)lookUpAll(ctx, lookups, store, names);
  // The six oldest were forgotten early and are asked again; the four newest are not.
  EXPECT_EQ(store.asked, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5"}));
}

}  // namespace
}  // namespace gateway
