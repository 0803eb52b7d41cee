// The node's own keys in the store, as the cluster keeps them: its node key created only where
// no other process holds it, and the watch's changes to that key and to the names the node holds,
// each checked with the store before a tunnel (or the node's serving) ends for it. Part of
// Cluster (cluster/cluster.h), apart from its lease and routes.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <unordered_map>
#include <utility>

#include "cluster/cluster.h"
#include "cluster/node_key.h"
#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"

namespace gateway {

namespace {

constexpr size_t kOwnLeasesKept = 4;
constexpr size_t kMostShownValue = 80;
constexpr auto kCheckRetry = std::chrono::milliseconds(500);

// A value someone else wrote, fit for one log line.
std::string shownValue(const std::string& value) {
  return "\"" + displaySafe(value.substr(0, kMostShownValue)) +
         (value.size() > kMostShownValue ? "…" : "") + "\"";
}

}  // namespace

asio::awaitable<Status> Cluster::announceNode(int64_t lease) {
  std::shared_ptr<Cluster> self = shared_from_this();
  Result<NodeKeyHolder> holder =
      co_await claimNodeKey(etcd_, nodeKey(), settings_.nodeAddress, lease, ownLeases_);
  if (holder.ok() && !holder.value()) {
    nameHeldElsewhere_ = false;
    ownLeases_.push_back(lease);
    if (ownLeases_.size() > kOwnLeasesKept) ownLeases_.erase(ownLeases_.begin());
    co_return std::nullopt;
  }
  // Nothing is held under that lease: it goes back at once rather than at its end.
  (void)co_await etcd_.revokeLease(lease);
  if (!holder.ok()) co_return holder.error();
  // Another process with this node name (a copied unit, or one that hangs on after a restart)
  // holds the key: this one waits for it to be free, as a restart expects, and serves then.
  if (!nameHeldElsewhere_)
    logLine("cluster: node " + settings_.nodeName +
            " does not serve: another gateway process holds its node name in the store (its key "
            "reads " + shownValue(holder.value()->value) +
            (holder.value()->lease == 0 ? ", under no lease" : "") +
            "); registrations are refused until that key is free, which it asks every second");
  nameHeldElsewhere_ = true;
  co_return Error{"another gateway process holds the node name " + settings_.nodeName};
}

void Cluster::noticeOwnKey(const std::string& key, const std::string& value, int64_t lease,
                           bool deleted) {
  if (stopped_ || !serving_) return;
  if (auto asking = doubted_.find(key); asking != doubted_.end()) {
    asking->second = true;
    return;
  }
  if (key == nodeKey()) {
    if (!deleted && lease == lease_ && value == settings_.nodeAddress) return;
    doubted_[key] = false;
    asio::co_spawn(executor_, [self = shared_from_this()] { return self->checkNodeKey(); },
                   asio::detached);
    return;
  }
  const std::string names = nameKey("");
  if (key.rfind(names, 0) != 0) return;
  std::string name = key.substr(names.size());
  auto it = held_.find(name);
  if (it == held_.end() || (!deleted && it->second == value)) return;
  doubted_[key] = false;
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), name = std::move(name)] { return self->checkOwnName(name); },
      asio::detached);
}

void Cluster::doubtOwnKeys(const std::vector<KeyValue>& all) {
  std::unordered_map<std::string, const KeyValue*> byKey;
  for (const KeyValue& kv : all) byKey[kv.key] = &kv;
  // A key missing from the whole read is a deletion the watch may never bring.
  std::vector<std::string> keys{nodeKey()};
  for (const auto& [name, value] : held_) keys.push_back(nameKey(name));
  for (const std::string& key : keys) {
    auto it = byKey.find(key);
    if (it == byKey.end()) noticeOwnKey(key, "", 0, true);
    else noticeOwnKey(key, it->second->value, it->second->lease, false);
  }
}

asio::awaitable<void> Cluster::checkOwnName(std::string name) {
  std::shared_ptr<Cluster> self = shared_from_this();
  const std::string key = nameKey(name);
  for (;;) {
    auto it = held_.find(name);
    if (stopped_ || it == held_.end()) break;
    const std::string value = it->second;
    // The watch may bring a change from before this node's claim: only the store's answer now,
    // after the claim, says whether the name is still this tunnel's.
    Result<std::optional<KeyValue>> now = co_await etcd_.get(key);
    auto again = held_.find(name);
    if (stopped_ || again == held_.end() || again->second != value) break;  // released meanwhile
    if (!now.ok()) {
      asio::steady_timer pause(executor_, kCheckRetry);
      (void)co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (now.value() && now.value()->value == value) {
      if (!std::exchange(doubted_[key], false)) break;
      continue;  // a change came while it asked
    }
    // Not this node's any more: the tunnel's end gives nothing back to the store.
    held_.erase(again);
    const std::string why = now.value()
                                ? "rewritten in the store (it now reads " +
                                      shownValue(now.value()->value) + ")"
                                : "deleted from the store";
    std::shared_ptr<Registry> registry = registry_.lock();
    std::shared_ptr<Tunnel> tunnel = registry ? registry->tunnelNamed(name) : nullptr;
    logLine("cluster: node " + settings_.nodeName + " ends the tunnel of " + name +
            ": its name was " + why + ", so another may hold it now");
    // Its reader sees the close, removes it and the client sees its end.
    if (tunnel) closeQuietly(tunnel->control);
    break;
  }
  doubted_.erase(key);
}

asio::awaitable<void> Cluster::checkNodeKey() {
  std::shared_ptr<Cluster> self = shared_from_this();
  const std::string key = nodeKey();
  for (;;) {
    if (stopped_ || !serving_) break;
    const uint64_t generation = generation_;
    const int64_t lease = lease_;
    Result<std::optional<KeyValue>> now = co_await etcd_.get(key);
    if (stopped_ || generation != generation_) break;  // fenced meanwhile: it announces anew
    if (!now.ok()) {
      asio::steady_timer pause(executor_, kCheckRetry);
      (void)co_await pause.async_wait(kNoThrow);
      continue;
    }
    const std::optional<KeyValue>& held = now.value();
    if (held && held->lease == lease && held->value == settings_.nodeAddress) {
      if (!std::exchange(doubted_[key], false)) break;
      continue;  // a change came while it asked
    }
    // The other nodes may reach another process under this name now, and streams named after it
    // would go there: this one stops, and announces itself anew where the key is free.
    fence(held ? "its node key was rewritten in the store (it now reads " +
                     shownValue(held->value) + ")"
               : "its node key was deleted from the store");
    (void)co_await etcd_.revokeLease(lease);  // its names go with it: their tunnels just ended
    break;
  }
  doubted_.erase(key);
}

}  // namespace gateway
