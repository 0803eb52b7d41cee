// A node's upgrade in place: the running process hands its lease to the one that replaces it,
// which renews it before the running one stops, so that the node's names and node key never
// leave the store. The handed claims keep the values they were written with; the new process
// takes them for its own under its own instance. Part of Cluster (cluster/cluster.h).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <unordered_set>

#include "cluster/cluster.h"
#include "cluster/name_value.h"
#include "common/log.h"
#include "common/no_throw.h"

namespace gateway {

std::optional<int64_t> Cluster::handableLease() const {
  if (!serving() || handedOver_) return std::nullopt;
  return lease_;
}

void Cluster::handOver() {
  // The new process renews the lease now: it is neither renewed nor given back from here, and
  // this process no longer judges the node's keys, which the new one writes.
  handedOver_ = true;
  stopped_ = true;
  serving_ = false;
  fenceTimer_.cancel();
  pause_.cancel();
  if (watch_) watch_->stop();
  logLine("cluster: node " + settings_.nodeName + " handed its lease to the new process");
}

asio::awaitable<Status> Cluster::adoptLease(int64_t lease) {
  std::shared_ptr<Cluster> self = shared_from_this();
  auto asked = std::chrono::steady_clock::now();
  Result<int64_t> left = co_await etcd_.keepAlive(lease, {}, &asked);
  if (!left.ok()) co_return Error{"the node's lease could not be renewed: " + left.error().text};
  if (left.value() <= 0) co_return Error{"the store no longer has the node's lease"};
  Result<std::optional<KeyValue>> key = co_await etcd_.get(nodeKey());
  if (!key.ok()) co_return Error{"the node key could not be read: " + key.error().text};
  // Another address or name would be a new node, whose key the running process would see
  // rewritten and fence for: such a change is a restart.
  if (!key.value() || key.value()->lease != lease || key.value()->value != settings_.nodeAddress)
    co_return Error{"node " + settings_.nodeName + " is not announced at " +
                    settings_.nodeAddress +
                    " under the handed lease (-node-name and -node-address must stay as they "
                    "were; restart the node to change them)"};
  Result<RangeAnswer> names = co_await etcd_.range(nameKey(""));
  if (!names.ok()) co_return Error{"the node's names could not be read: " + names.error().text};
  const std::string prefix = nameKey("");
  handedNames_.clear();
  for (const KeyValue& kv : names.value().kvs) {
    const std::optional<NameValue> value = parseNameValue(kv.value);
    if (kv.lease != lease || !value || value->node != settings_.nodeName) continue;
    handedNames_[kv.key.substr(prefix.size())] = kv.value;
  }
  const auto fenceAt = asked + std::min<std::chrono::seconds>(std::chrono::seconds(left.value()),
                                                              settings_.leaseTtl) - margin_;
  if (std::chrono::steady_clock::now() >= fenceAt)
    co_return Error{"the node's lease has too little time left to take over"};
  lease_ = lease;
  servedLease_ = lease;
  ++generation_;
  ownLeases_.push_back(lease);
  renewedAsked_ = asked;
  fenceAt_ = fenceAt;
  serving_ = true;
  armFence();
  logLine("cluster: node " + settings_.nodeName + " serves with the lease that the previous "
          "process handed over");
  co_return std::nullopt;
}

void Cluster::holdHanded(const std::vector<std::string>& tunnelNames) {
  std::shared_ptr<Registry> registry = registry_.lock();
  const std::unordered_set<std::string> handed(tunnelNames.begin(), tunnelNames.end());
  for (auto& [name, value] : handedNames_) {
    const std::optional<NameValue> parsed = parseNameValue(value);
    if (parsed->kept) {
      // Kept for a token by the previous process, whose wait ends with it: the grace time
      // starts again here, so that the name is freed, at the latest a grace time late.
      asio::co_spawn(
          executor_,
          [self = shared_from_this(), name = name, value = value] {
            return self->freeKeptLater(name, value);
          },
          asio::detached);
    } else if (!handed.contains(name)) {
      continue;  // a tunnel the previous process kept, or claims now: its name is its own
    } else if (registry && registry->tunnelNamed(name)) {
      held_[name] = value;
    } else {
      // Handed over, then refused here: it ended, and its name goes back.
      releasing_[name] = value;
      asio::co_spawn(
          executor_,
          [self = shared_from_this(), name = name, value = value] {
            return self->giveBack(name, value, "");
          },
          asio::detached);
    }
  }
  handedNames_.clear();
}

asio::awaitable<void> Cluster::freeKeptLater(std::string name, std::string kept) {
  std::shared_ptr<Cluster> self = shared_from_this();
  const uint64_t generation = generation_;
  const std::string key = nameKey(name);
  asio::steady_timer graceOver(executor_, grace_);
  keptWaits_[kept] = &graceOver;  // a reload that drops the token ends the wait early
  (void)co_await graceOver.async_wait(kNoThrow);
  keptWaits_.erase(kept);
  // Named functions, not temporaries in the co_await statement: g++ 12 destroys those twice.
  const std::function<bool()> always = [] { return true; };
  const std::function<asio::awaitable<Result<bool>>()> deleteKept = [&] {
    return etcd_.deleteIfValue(key, kept);
  };
  Result<bool> deleted = co_await untilAnswered(generation, always, deleteKept);
  (void)deleted;  // unanswered: the lease ended, and the key with it
}

}  // namespace gateway
