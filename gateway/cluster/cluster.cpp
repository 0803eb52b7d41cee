#include "cluster/cluster.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>
#include <vector>

#include "cluster/name_value.h"
#include "cluster/node_key.h"
#include "common/log.h"
#include "common/no_throw.h"
#include "core/durations.h"
#include "core/secrets.h"
#include "tunnels/stream_ids.h"

namespace gateway {

const char kNoStoreReason[] =
    "the gateway cannot reach its cluster's store (etcd) just now, so it cannot claim a name; "
    "try again in a moment";
const char kNodeNameHeldReason[] =
    "this gateway cannot serve: another gateway process holds its node name in the cluster's "
    "store; try another gateway";

namespace {

constexpr char kPrefix[] = "/ombrelian-gateway/";
constexpr char kNamesPart[] = "names/";
constexpr char kNodesPart[] = "nodes/";
constexpr char kTakenReason[] = "subdomain taken";
constexpr char kLostReason[] =
    "subdomain kept for the client whose tunnel ended with its gateway node, for up to ";
// Names lost by nodes that stopped, kept for their tokens at once; past it the oldest is freed.
constexpr size_t kMostLostNames = 1024;
constexpr auto kStoreRetry = std::chrono::milliseconds(500);
// How soon a node whose name another process holds looks again: soon enough to take over within
// a second of the other's lease lapsing, each look a lease granted and given back.
constexpr auto kNameHeldRetry = std::chrono::milliseconds(1000);
// A renewal that failed is tried again this soon, not at the next renewal time: the first one
// the store can answer (a new etcd leader is elected, say) must come before the fence.
constexpr auto kRenewRetry = std::chrono::milliseconds(100);
constexpr auto kRenewTry = std::chrono::milliseconds(300);
constexpr auto kRevokeTry = std::chrono::milliseconds(500);
// How soon a claim on a node without a lease looks again, and how soon one that the store
// failed asks it again: twice as long after each failure, up to a second, so that registrations
// that wait out an election do not flood the store that is electing.
constexpr auto kClaimRetry = std::chrono::milliseconds(100);
constexpr auto kClaimRetryMost = std::chrono::milliseconds(1000);

// The fencing margin: the node stops this long before its lease could lapse, time enough for
// its tunnels' ends to reach their clients; and how often it renews within what is left.
std::chrono::milliseconds marginOf(std::chrono::seconds ttl) {
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1000), ttl / 3);
}

}  // namespace

Cluster::Cluster(asio::any_io_executor executor, ClusterSettings settings,
                 std::chrono::milliseconds grace)
    : executor_(executor),
      settings_(std::move(settings)),
      grace_(grace),
      margin_(marginOf(settings_.leaseTtl)),
      renewEvery_(std::max<std::chrono::milliseconds>(std::chrono::milliseconds(250),
                                                      (settings_.leaseTtl - margin_) / 4)),
      // A call to the store may take at most half the margin, so a renewal that hangs is
      // over before fencing must decide.
      etcd_(settings_.etcdEndpoints, margin_ / 2,
            EtcdCredentials{settings_.etcdUser, settings_.etcdPassword}),
      // A watch that brings nothing for the margin is set up again: the routes are never
      // further behind than that when its connection dies without a word.
      watchQuiet_(margin_),
      instance_(newNodeInstance()),
      fenceTimer_(executor),
      pause_(executor),
      lookups_(executor, LookupLimits{}),
      lost_(grace, kMostLostNames),
      lostReason_(kLostReason + durationText(grace)) {}

void Cluster::start(const std::shared_ptr<Registry>& registry) {
  registry_ = registry;
  started_ = true;
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->keepLease(); },
                 asio::detached);
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->watchRoutes(); },
                 asio::detached);
}

asio::awaitable<void> Cluster::stop() {
  stopped_ = true;
  serving_ = false;
  fenceTimer_.cancel();
  pause_.cancel();
  if (watch_) watch_->stop();
  if (lease_ != 0 && !handedOver_) {
    const int64_t lease = lease_;
    lease_ = 0;
    (void)co_await etcd_.revokeLease(lease);  // unreachable: the lease lapses by itself
  }
}

Readiness Cluster::readiness() const {
  if (stopped_) return Readiness::kStopping;
  if (serving()) return Readiness::kReady;
  if (!started_) return Readiness::kNotStarted;
  return counters.fencings > 0 ? Readiness::kFenced : Readiness::kNoLease;
}

std::string Cluster::nameKey(const std::string& name) const {
  return std::string(kPrefix) + kNamesPart + name;
}

std::string Cluster::nodeKey() const {
  return std::string(kPrefix) + kNodesPart + settings_.nodeName;
}

std::string Cluster::tokenDigest(const std::string& token) const {
  // The token itself never goes to the store: only a keyed digest of it, which every node can
  // compute and compare.
  return keyedDigest(settings_.nodeSecret, "token\n" + token);
}

std::string Cluster::keptValue(const std::string& token) {
  return composeKeptName(settings_.nodeName, instance_, tokenDigest(token), ++serial_);
}

void Cluster::declareStatistics(Telemetry& telemetry) const {
  struct Counted {
    const char* name;
    const char* help;
    uint64_t ClusterCounters::*count;
  };
  static const Counted kCounted[] = {
      {"ombrelian_gateway_lease_renewals_total",
       "Keep-alives of this node's lease that the cluster's store answered with time left.",
       &ClusterCounters::leaseRenewals},
      {"ombrelian_gateway_lease_renewal_failures_total",
       "Keep-alives of this node's lease that failed or found the lease gone.",
       &ClusterCounters::leaseRenewalFailures},
      {"ombrelian_gateway_fencings_total",
       "Times this node ended its tunnels because it could not renew its lease in time.",
       &ClusterCounters::fencings},
      {"ombrelian_gateway_forwarded_requests_total",
       "Public streams carried to the node that holds their tunnel.",
       &ClusterCounters::forwardedRequests},
      {"ombrelian_gateway_forwarded_data_connections_total",
       "Data connections that reached this node and were passed on to the node of their stream.",
       &ClusterCounters::forwardedDataConnections},
  };
  for (const Counted& c : kCounted)
    telemetry.readCounter(c.name, c.help, [this, count = c.count] { return counters.*count; });
}

void Cluster::armFence() {
  fenceTimer_.expires_at(fenceAt_);
  fenceTimer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    std::shared_ptr<Cluster> self = weak.lock();
    if (ec || !self || !self->serving_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < self->fenceAt_) return;  // renewed meanwhile
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - self->renewedAsked_).count();
    self->fence("its lease could not be renewed in time (the last renewal that worked was asked " +
                std::to_string(since) + " ms before)");
  });
}

void Cluster::fence(const std::string& why) {
  serving_ = false;
  lease_ = 0;
  ++generation_;
  ++counters.fencings;
  held_.clear();  // they went with the lease, or go with it when it lapses
  releasing_.clear();
  // The watch may hang on the member it was cut off from, its connection silent with no reset,
  // and would leave the routes behind once the node serves again: it starts again.
  if (watch_) watch_->stop();
  std::shared_ptr<Registry> registry = registry_.lock();
  const size_t tunnels = registry ? registry->tunnelCount() : 0;
  logLine("cluster: node " + settings_.nodeName + " stops serving: " + why + "; " +
          std::to_string(tunnels) + " tunnels ended before another node could take their names");
  // Their readers see the close, remove them and tell their clients.
  // A registration under way gets its ERROR line: its claim sees that the lease is gone.
  if (registry) registry->closeSettled();
}

asio::awaitable<void> Cluster::keepLease() {
  std::shared_ptr<Cluster> self = shared_from_this();
  bool renewing = true;  // the last renewal worked
  while (!stopped_) {
    if (lease_ == 0) {
      // The try that the store answered: one that failed on a member cut off from this node
      // (its connect waits out its limit) is no part of the lease.
      auto asked = std::chrono::steady_clock::now();
      Result<int64_t> granted = co_await etcd_.grantLease(settings_.leaseTtl, &asked);
      Status announced;
      if (granted.ok()) announced = co_await announceNode(granted.value());
      if (stopped_) co_return;
      if (granted.ok() && !announced) {
        // A fence forgets its lease, but the store may still hold it, and the names of the
        // tunnels the fence ended, for a whole lease more: a store that lost its majority renews
        // every lease when it has a leader again. Given back before the node serves anew, under
        // a short try since it only saves waiting for the lapse, they are free at once.
        const int64_t former = std::exchange(servedLease_, granted.value());
        if (former != 0) {
          const Status revoked =
              co_await etcd_.revokeLease(former, std::chrono::steady_clock::now() + kRevokeTry);
          if (revoked)
            logLine("cluster: node " + settings_.nodeName + " could not revoke its former lease (" +
                    revoked->text + "); its names are free once it lapses, if it has not yet");
          if (stopped_) co_return;
        }
        lease_ = granted.value();
        renewing = true;
        ++generation_;
        // The store counts the lease from when it granted it, which is after it was asked.
        renewedAsked_ = asked;
        fenceAt_ = asked + settings_.leaseTtl - margin_;
        serving_ = true;
        lastStoreError_.clear();
        armFence();
        logLine("cluster: node " + settings_.nodeName + " serves with a lease of " +
                std::to_string(settings_.leaseTtl.count()) + " s");
        continue;
      }
      const std::string error = granted.ok() ? announced->text : granted.error().text;
      if (error != lastStoreError_ && !nameHeldElsewhere_)
        logLine("cluster: node " + settings_.nodeName + " cannot get a lease: " + error);
      lastStoreError_ = error;
      pause_.expires_after(nameHeldElsewhere_ ? kNameHeldRetry : kStoreRetry);
      (void)co_await pause_.async_wait(kNoThrow);
      continue;
    }
    pause_.expires_after(renewing ? renewEvery_ : kRenewRetry);
    (void)co_await pause_.async_wait(kNoThrow);
    if (stopped_ || lease_ == 0) continue;
    const uint64_t generation = generation_;
    auto asked = std::chrono::steady_clock::now();
    // A member that waits for a new leader holds a renewal long after one is elected; a short
    // try, sent again at once, reaches the new leader soon after the election.
    Result<int64_t> left = co_await etcd_.keepAlive(lease_, kRenewTry, &asked);
    if (generation != generation_ || stopped_) continue;  // fenced meanwhile: that lease is done
    if (left.ok() && left.value() > 0) {
      if (!renewing)
        logLine("cluster: node " + settings_.nodeName + " renews its lease again");
      renewing = true;
      renewedAsked_ = asked;
      ++counters.leaseRenewals;
      fenceAt_ = asked + std::min<std::chrono::seconds>(std::chrono::seconds(left.value()),
                                                        settings_.leaseTtl) - margin_;
      armFence();
      continue;
    }
    ++counters.leaseRenewalFailures;
    // The watch may hang on the same member, cut off from the others and so silent: it starts
    // again on the member that answers now, once per run of failures.
    if (renewing) {
      logLine("cluster: node " + settings_.nodeName + " cannot renew its lease: " +
              (left.ok() ? std::string("the store no longer has it") : left.error().text));
      if (watch_) watch_->stop();
    }
    renewing = false;
    if (left.ok()) fence("the store no longer has its lease");
    // Otherwise the fence timer decides, at the margin before the lease could lapse.
  }
}

void Cluster::applyRoute(const std::string& key, const std::string& value, bool deleted) {
  const std::string prefix = kPrefix;
  if (key.rfind(prefix, 0) != 0) return;
  const std::string rest = key.substr(prefix.size());
  const std::string namesPart = kNamesPart, nodesPart = kNodesPart;
  if (rest.rfind(namesPart, 0) == 0) {
    const std::string name = rest.substr(namesPart.size());
    const std::optional<NameValue> held = parseNameValue(value);
    // A name kept for a token has no tunnel to route to.
    if (deleted || !held || held->kept)
      names_.erase(name);
    else
      names_[name] = held->node;
    // A name this node's tunnel holds, deleted: its own-keys check ends that tunnel, which its
    // registry keeps for its token, and a claim here may take the name once it is free.
    if (deleted && held_.contains(name))
      lost_.held(name, "");
    else if (deleted)
      lost_.gone(name, std::chrono::steady_clock::now());
    else
      lost_.held(name, held && !held->kept ? held->tokenDigest : "");
  } else if (rest.rfind(nodesPart, 0) == 0) {
    const std::string node = rest.substr(nodesPart.size());
    if (deleted) nodes_.erase(node);
    else nodes_[node] = value;
  }
}

asio::awaitable<void> Cluster::watchRoutes() {
  std::shared_ptr<Cluster> self = shared_from_this();
  std::string lastError;
  while (!stopped_) {
    if (routesRevision_ == 0) {
      Result<RangeAnswer> all = co_await etcd_.range(kPrefix);
      if (stopped_) co_return;
      if (!all.ok()) {
        asio::steady_timer wait(executor_, kStoreRetry);
        (void)co_await wait.async_wait(kNoThrow);
        continue;
      }
      names_.clear();
      nodes_.clear();
      lost_.startRead();
      for (const KeyValue& kv : all.value().kvs) applyRoute(kv.key, kv.value, false);
      // What went while the watch was down went without a word that the routes saw.
      lost_.endRead(std::chrono::steady_clock::now());
      doubtOwnKeys(all.value().kvs);
      routesRevision_ = all.value().revision;
    }
    watch_ = std::make_shared<StreamedCall>();
    // Changes after those the routes have come with the watch; until the store says it has set
    // the watch up, a new name may be missing here, and routes are asked for one by one.
    WatchEnd ended = co_await etcd_.watch(kPrefix, routesRevision_ + 1, watch_, watchQuiet_,
                                          [this](const std::vector<WatchEvent>& events) {
                                            watching_ = true;
                                            for (const WatchEvent& e : events) {
                                              applyRoute(e.kv.key, e.kv.value, e.deleted);
                                              noticeOwnKey(e.kv.key, e.kv.value, e.kv.lease,
                                                           e.deleted);
                                              routesRevision_ =
                                                  std::max(routesRevision_, e.kv.modRevision);
                                            }
                                          });
    watching_ = false;
    if (stopped_) co_return;
    // A quiet watch may sit on a connection that died without a word: it is set up again at
    // once, from the changes it had, so that the store proves it is there; nothing to log.
    if (ended.quiet) continue;
    // Without the history it asked for, the routes are read whole again.
    if (ended.cancelled) routesRevision_ = 0;
    if (ended.error.text != lastError)
      logLine("cluster: the route watch ended: " + ended.error.text + "; starting it again");
    lastError = ended.error.text;
    asio::steady_timer wait(executor_, kStoreRetry);
    (void)co_await wait.async_wait(kNoThrow);
  }
}

asio::awaitable<Result<bool>> Cluster::claimOnce(const std::string& name, const std::string& value,
                                                 const std::string& token, CallDeadline until) {
  std::shared_ptr<Cluster> self = shared_from_this();
  const uint64_t generation = generation_;
  const int64_t lease = lease_;
  const std::string key = nameKey(name);
  Result<Claim> claim = co_await etcd_.createIfAbsent(key, value, lease, until);
  Result<bool> holds = false;
  if (!claim.ok()) {
    holds = claim.error();
  } else if (claim.value().created) {
    holds = true;
  } else if (const std::optional<KeyValue>& holder = claim.value().holder) {
    const std::optional<NameValue> held = parseNameValue(holder->value);
    // The value is this claim's own: a try whose write landed unanswered. Under a lease since
    // fenced, it is moved to the lease held now.
    const bool ownEarlierTry = holder->value == value;
    const bool keptForItsToken = !token.empty() && held && held->kept &&
                                 !held->tokenDigest.empty() &&
                                 sameSecret(held->tokenDigest, tokenDigest(token));
    // This process wrote it for a tunnel, and none of its tunnels holds it now (the claim
    // reserved the name here): that tunnel ended, and its release has not reached the store
    // yet, or went with a lease since fenced. Tokens were kept here, in the registry.
    const bool givenBack = held && !held->kept && held->node == settings_.nodeName &&
                           held->instance == instance_ && !held_.contains(name);
    if (ownEarlierTry && holder->lease == lease) {
      holds = true;
    } else if (ownEarlierTry || keptForItsToken || givenBack) {
      holds = co_await etcd_.replaceIfUnchanged(key, value, lease, holder->modRevision, until);
      // Its release landed meanwhile: the name may be free, which the next try sees.
      if (givenBack && holds.ok() && !holds.value()) holds = Error{"the name changed meanwhile"};
    }
  }
  if (holds.ok() && holds.value()) {
    auto released = releasing_.find(name);
    if (released != releasing_.end() && released->second != value) releasing_.erase(released);
  }
  // Fenced while it asked: whatever it wrote went with that lease.
  if (generation != generation_) co_return Error{"the node lost its lease meanwhile"};
  co_return holds;
}

asio::awaitable<std::optional<NameRefusal>> Cluster::claimName(std::shared_ptr<Tunnel> tunnel) {
  std::shared_ptr<Cluster> self = shared_from_this();
  // A registration rides out a short trouble with the store (an etcd election, this node
  // fenced and getting a new lease) and is refused only when it lasts a whole lease.
  const auto giveUpAt = std::chrono::steady_clock::now() + settings_.leaseTtl;
  if (const std::string* keptFor =
          lost_.keptFor(tunnel->subdomain, std::chrono::steady_clock::now())) {
    if (tunnel->token.empty() || !sameSecret(*keptFor, tokenDigest(tunnel->token)))
      co_return NameRefusal{Refusal::kKeptSubdomain, lostReason_};
  }
  // One value for every try, so that a try finds an earlier one's write as its own. A name that
  // would be kept for the tunnel's token after it ends carries the token's digest, so that the
  // other nodes keep it when this node cannot.
  const bool keptAfter = !tunnel->token.empty() && grace_.count() > 0;
  const std::string value = composeHeldName(settings_.nodeName, instance_, ++serial_,
                                            keptAfter ? tokenDigest(tunnel->token) : "");
  std::string trouble;
  std::chrono::milliseconds afterStoreFailure = kClaimRetry;
  for (;;) {
    std::chrono::milliseconds retry = kClaimRetry;
    if (!serving_ && nameHeldElsewhere_) {
      co_return NameRefusal{Refusal::kNodeNameHeldElsewhere, kNodeNameHeldReason};
    } else if (!serving()) {
      trouble = "the node holds no lease";
    } else {
      Result<bool> holds = co_await claimOnce(tunnel->subdomain, value, tunnel->token, giveUpAt);
      if (holds.ok() && !holds.value())
        co_return NameRefusal{Refusal::kSubdomainTakenInCluster, kTakenReason};
      // The answer may have waited while the process was paused past its lease: the name is
      // the tunnel's only once the lease is confirmed again, and the next try finds it its own.
      if (holds.ok() && !serving()) holds = Error{"the node's lease may have lapsed meanwhile"};
      if (holds.ok()) {
        held_[tunnel->subdomain] = value;
        lost_.taken(tunnel->subdomain);
        lastClaimTrouble_.clear();
        co_return std::nullopt;
      }
      trouble = holds.error().text;
      retry = afterStoreFailure;
      afterStoreFailure = std::min(afterStoreFailure * 2, kClaimRetryMost);
    }
    const auto now = std::chrono::steady_clock::now();
    if (stopped_ || now >= giveUpAt) break;
    // The refusal comes when the lease's time is up, not a pause later.
    asio::steady_timer pause(executor_, std::min<std::chrono::steady_clock::duration>(
                                            retry, giveUpAt - now));
    (void)co_await pause.async_wait(kNoThrow);
    if (std::chrono::steady_clock::now() >= giveUpAt) break;
  }
  // Once per kind of trouble until a claim works again: a store away for long refuses many.
  if (trouble != lastClaimTrouble_ && !stopped_)
    logLine("cluster: a claim of a name gave up after " +
            std::to_string(settings_.leaseTtl.count()) + " s: " + trouble);
  lastClaimTrouble_ = trouble;
  co_return NameRefusal{kNoStoreCause, kNoStoreReason};
}

asio::awaitable<std::optional<std::string>> Cluster::nodeAddressOf(std::string subdomain) {
  std::shared_ptr<Cluster> self = shared_from_this();
  std::string node;
  // A route it has is taken even while the watch is down: at worst it reaches a node that no
  // longer holds the name, which serves only what it holds under a live lease.
  auto name = names_.find(subdomain);
  // A route to this node for a name it does not hold is behind: the tunnel went elsewhere while
  // this node's watch was cut off.
  const bool stale = name != names_.end() && name->second == settings_.nodeName &&
                     !held_.contains(subdomain);
  if (name != names_.end() && !stale) {
    node = name->second;
  } else if ((watching_ && !stale) || !serving()) {
    co_return std::nullopt;
  } else {
    RouteLookups::Ask ask = [this, subdomain] { return lookUpNode(subdomain); };
    LookedUp looked = co_await lookups_.nodeOf(subdomain, std::move(ask));
    if (looked.refused && refusals_)
      refusals_->note(Refusal::kRouteLookups,
                      "a visitor's name was taken for unknown without asking the store: " +
                          std::to_string(lookups_.limits().mostAtOnce) +
                          " lookups of names are under way while the route watch is down");
    if (!looked.node) co_return std::nullopt;
    node = std::move(*looked.node);
  }
  if (node == settings_.nodeName) co_return std::nullopt;
  auto it = nodes_.find(node);
  if (it == nodes_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::optional<std::string>> Cluster::lookUpNode(std::string subdomain) {
  std::shared_ptr<Cluster> self = shared_from_this();
  Result<std::optional<KeyValue>> held = co_await etcd_.get(nameKey(subdomain));
  if (!held.ok() || !held.value()) co_return std::nullopt;
  const std::optional<NameValue> value = parseNameValue(held.value()->value);
  if (!value || value->kept) co_return std::nullopt;
  if (!nodes_.contains(value->node)) {
    Result<std::optional<KeyValue>> address =
        co_await etcd_.get(std::string(kPrefix) + kNodesPart + value->node);
    if (address.ok() && address.value()) nodes_[value->node] = address.value()->value;
  }
  co_return value->node;
}

std::optional<std::string> Cluster::nodeAddressOfStream(const std::string& streamId) const {
  // Only an id that a node of this cluster announced leads anywhere: any other is refused here,
  // before a connection to another node is even tried.
  const std::optional<std::string> node = announcingNode(streamId, settings_.nodeSecret);
  if (!node || *node == settings_.nodeName) return std::nullopt;
  auto it = nodes_.find(*node);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace gateway
