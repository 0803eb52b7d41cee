// The cluster's side of a tunnel's end: its name given back to the store, or kept there for its
// token for the grace time, however long the store takes to answer while the lease lives.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "cluster/cluster.h"
#include "common/no_throw.h"

namespace gateway {

namespace {

// A release that the store failed is sent again this soon, twice as late after each failure up
// to the most: a store that comes back from a pause gets the releases soon, not all at once.
constexpr auto kReleaseRetry = std::chrono::milliseconds(100);
constexpr auto kReleaseRetryMost = std::chrono::milliseconds(2000);

}  // namespace

void Cluster::releaseName(const std::shared_ptr<Tunnel>& tunnel) {
  auto it = held_.find(tunnel->subdomain);
  if (it == held_.end()) return;
  std::string value = std::move(it->second);
  held_.erase(it);
  const bool keep = tunnel->active && !tunnel->token.empty() && grace_.count() > 0;
  std::string kept = keep ? keptValue(tunnel->token) : "";
  releasing_[tunnel->subdomain] = value;
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), name = tunnel->subdomain, value = std::move(value),
       kept = std::move(kept)]() { return self->giveBack(name, value, kept); },
      asio::detached);
}

asio::awaitable<void> Cluster::giveBack(std::string name, std::string value, std::string kept) {
  std::shared_ptr<Cluster> self = shared_from_this();
  const std::string key = nameKey(name);
  const uint64_t generation = generation_;
  const int64_t lease = lease_;
  // Named functions, not temporaries in the co_await statements: g++ 12 destroys those twice.
  const std::function<bool()> stillMine = [this, name, value] {
    auto it = releasing_.find(name);
    return it != releasing_.end() && it->second == value;
  };
  const std::function<bool()> always = [] { return true; };
  using Call = std::function<asio::awaitable<Result<bool>>()>;
  const Call deleteHeld = [&] { return etcd_.deleteIfValue(key, value); };
  const Call markKept = [&] { return etcd_.replaceIfValue(key, value, kept, lease); };
  const Call deleteKept = [&] { return etcd_.deleteIfValue(key, kept); };
  auto forget = [&] {
    if (stillMine()) releasing_.erase(name);
  };
  if (lease == 0) {
    // Fenced: the key lapses with the lease it was under; one try frees it sooner.
    (void)co_await etcd_.deleteIfValue(key, value);
    forget();
    co_return;
  }
  if (kept.empty()) {
    Result<bool> deleted = co_await untilAnswered(generation, stillMine, deleteHeld);
    (void)deleted;  // gone, or changed by whoever took the name: either way no longer this one's
    forget();
    co_return;
  }
  Result<bool> marked = co_await untilAnswered(generation, stillMine, markKept);
  forget();
  if (!marked.ok() || !marked.value()) co_return;
  asio::steady_timer graceOver(executor_, grace_);
  keptWaits_[kept] = &graceOver;  // a reload that drops the token ends the wait early
  (void)co_await graceOver.async_wait(kNoThrow);
  keptWaits_.erase(kept);
  // Unless its token took it back, which changed the value.
  Result<bool> deleted = co_await untilAnswered(generation, always, deleteKept);
  (void)deleted;  // unanswered: the lease ended, and the key with it
}

asio::awaitable<Result<bool>> Cluster::untilAnswered(
    uint64_t generation, std::function<bool()> wanted,
    std::function<asio::awaitable<Result<bool>>()> call) {
  std::shared_ptr<Cluster> self = shared_from_this();
  std::chrono::milliseconds retry = kReleaseRetry;
  for (;;) {
    Result<bool> answer = co_await call();
    if (answer.ok() || stopped_ || generation != generation_ || !wanted()) co_return answer;
    asio::steady_timer pause(executor_, retry);
    (void)co_await pause.async_wait(kNoThrow);
    retry = std::min(retry * 2, kReleaseRetryMost);
    if (stopped_ || generation != generation_ || !wanted())
      co_return Error{"the release is no longer wanted"};
  }
}

}  // namespace gateway
