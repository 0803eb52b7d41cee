// This gateway as a node of a cluster: its lease in the store, kept alive, and the fencing that
// ends its tunnels before the lease could lapse; its node key, which one process of a node name
// holds at a time; its tunnels' names claimed in the store, each ended when the watch shows it
// gone; and the routes to the other nodes' tunnels, cached from that watch. Owned by the gateway; used on its
// io_context thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/lost_names.h"
#include "cluster/route_lookups.h"
#include "core/cluster_settings.h"
#include "core/readiness.h"
#include "core/refusal_log.h"
#include "core/telemetry.h"
#include "store/etcd_client.h"
#include "tunnels/registry.h"

namespace gateway {

// What the operator's metrics read; only ever counted up.
struct ClusterCounters {
  uint64_t leaseRenewals = 0;             // keep-alives the store answered with time left
  uint64_t leaseRenewalFailures = 0;      // keep-alives that failed or found the lease gone
  uint64_t fencings = 0;                  // times the node ended its tunnels for want of a lease
  uint64_t forwardedRequests = 0;         // public streams carried to another node
  uint64_t forwardedDataConnections = 0;  // data connections passed on to another node
};

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  Cluster(asio::any_io_executor executor, ClusterSettings settings, std::chrono::milliseconds grace);

  // Starts keeping the lease and watching the routes; `registry` holds the tunnels that fencing
  // ends. Not kept alive by the cluster.
  void start(const std::shared_ptr<Registry>& registry);
  // Stops both and gives the lease back, so that this node's names are free at once (a lease
  // handed over stays).
  asio::awaitable<void> stop();

  // True while the node holds a lease that cannot have lapsed in the store: asked of the clock
  // each time, since a process that was paused serves the I/O that waited before its fence timer
  // fires.
  bool serving() const { return serving_ && std::chrono::steady_clock::now() < fenceAt_; }
  // Ready while it serves; else whether it has not started, has had no lease yet, was fenced,
  // or stops.
  Readiness readiness() const;

  // Claims the tunnel's name in the store, bound to the node's lease. A name kept in the store
  // for the tunnel's token after a drop on any node is taken over; one lost by a node that
  // stopped without a word is kept for its token here. Nothing when it holds it now.
  // While the node has no lease or the store fails, it tries again for up to one lease.
  asio::awaitable<std::optional<NameRefusal>> claimName(std::shared_ptr<Tunnel> tunnel);
  // Gives the ended tunnel's name back to the store, or keeps it there for its token for the
  // grace time when it registered with one.
  void releaseName(const std::shared_ptr<Tunnel>& tunnel);

  // Goes by reloaded tokens: names kept for a token that `accepted` lacks are freed, those this
  // node keeps in the store within the grace time (deleted there now) and those it keeps for a
  // node that stopped.
  void forgetTokensBut(const std::vector<std::string>& accepted);

  // Where another node listens that holds the tunnel of this subdomain, if one does: from the
  // routes the watch keeps, even while it is down; a name with no route is asked of the store
  // while the watch is down or not yet set up again, since the routes may be behind, through
  // lookups that are bounded per name and in all.
  asio::awaitable<std::optional<std::string>> nodeAddressOf(std::string subdomain);
  // Where the node that announced this stream listens, when that is another node.
  std::optional<std::string> nodeAddressOfStream(const std::string& streamId) const;

  // An upgrade in place, the running side: the lease to hand to the new process, none while the
  // node does not serve; and, once the new process renews it, this process stops renewing it,
  // watching and judging its keys, and never gives it back (stop() then revokes nothing).
  std::optional<int64_t> handableLease() const;
  void handOver();
  // The new side, before start(): renews the handed lease and checks that the node key is this
  // node's under it (same name and address); an error leaves everything to the running process.
  // Then holdHanded() with the names of the handed tunnels, once they are adopted: those
  // registered here are held with their values as they are; the others, and the names kept for
  // tokens, are given back as their ends would.
  asio::awaitable<Status> adoptLease(int64_t lease);
  void holdHanded(const std::vector<std::string>& tunnelNames);

  // Where the lookups that too many others under way turned away are noted; must outlive it.
  void noteRefusalsIn(RefusalLog& refusals) { refusals_ = &refusals; }

  const ClusterSettings& settings() const { return settings_; }
  ClusterCounters counters;
  // Its counters, shown only on a node of a cluster.
  void declareStatistics(Telemetry& telemetry) const;

 private:
  asio::awaitable<void> keepLease();
  asio::awaitable<void> watchRoutes();
  // One try of claimName: true when the name is held now, false when another holds it, an error
  // when the store failed, did not answer by `until`, or the node was fenced meanwhile.
  asio::awaitable<Result<bool>> claimOnce(const std::string& name, const std::string& value,
                                          const std::string& token, CallDeadline until);
  // Frees the name held with `value` in the store, or keeps it there with `kept` for the grace
  // time, trying again after each failure while the lease lives.
  asio::awaitable<void> giveBack(std::string name, std::string value, std::string kept);
  // Calls `call` until the store answers it, waiting longer after each failure (up to a bound),
  // while the lease of `generation` lives and `wanted` says so. The last answer, or the error.
  asio::awaitable<Result<bool>> untilAnswered(uint64_t generation, std::function<bool()> wanted,
                                              std::function<asio::awaitable<Result<bool>>()> call);
  // The node that holds the name, and its address, asked of the store: none when it has none.
  asio::awaitable<std::optional<std::string>> lookUpNode(std::string subdomain);
  asio::awaitable<void> freeKeptLater(std::string name, std::string kept);
  void armFence();
  void fence(const std::string& why);
  void applyRoute(const std::string& key, const std::string& value, bool deleted);
  // Announces the node under its key, created only where absent; an error when the store failed
  // or another process holds the node's name (then nameHeldElsewhere_, logged once).
  asio::awaitable<Status> announceNode(int64_t lease);
  // A change to one of the node's own keys (its node key, a held name) that the watch saw, or a
  // key that a whole read of the routes lacks: the store is asked whether the key still holds
  // what the node wrote, and a tunnel whose name it no longer holds ends (a node whose node key
  // went, its every tunnel). One question per key at a time.
  void noticeOwnKey(const std::string& key, const std::string& value, int64_t lease, bool deleted);
  void doubtOwnKeys(const std::vector<KeyValue>& all);
  asio::awaitable<void> checkOwnName(std::string name);
  asio::awaitable<void> checkNodeKey();
  std::string nodeKey() const;
  std::string nameKey(const std::string& name) const;
  std::string keptValue(const std::string& token);
  std::string tokenDigest(const std::string& token) const;

  asio::any_io_executor executor_;
  ClusterSettings settings_;
  std::chrono::milliseconds grace_;
  std::chrono::milliseconds margin_, renewEvery_;
  EtcdClient etcd_;
  std::chrono::milliseconds watchQuiet_;  // the longest silence a route watch is believed
  std::weak_ptr<Registry> registry_;
  bool started_ = false;
  bool stopped_ = false;
  bool serving_ = false;
  bool handedOver_ = false;  // the new process of an upgrade renews the lease
  int64_t lease_ = 0;
  int64_t servedLease_ = 0;  // the lease it served under last, which a fence forgets
  uint64_t generation_ = 0;  // counts leases: a call that started under another is stale
  uint64_t serial_ = 0;      // makes each claim's value the node's own
  std::string instance_;     // this process, in every claim's value: one node name, two processes
  std::vector<int64_t> ownLeases_;  // this process's last leases, whose keys it may move
  bool nameHeldElsewhere_ = false;  // another process holds the node's key: it does not serve
  // Own keys the store is being asked about → whether another change came meanwhile, which the
  // answer may predate: the store is asked once more.
  std::unordered_map<std::string, bool> doubted_;
  std::chrono::steady_clock::time_point fenceAt_;
  std::chrono::steady_clock::time_point renewedAsked_;  // when the last renewal that worked left
  asio::steady_timer fenceTimer_, pause_;
  std::shared_ptr<StreamedCall> watch_;
  bool watching_ = false;  // the routes are those of the store, kept by a running watch
  int64_t routesRevision_ = 0;  // the store's revision that the routes hold; 0: read them whole
  std::string lastStoreError_;  // logged once until the store answers again
  std::string lastClaimTrouble_;  // why the last claim that gave up did, logged once
  std::unordered_map<std::string, std::string> held_;   // local names → their value in the store
  // Names under a handed lease → their value, from adoptLease until holdHanded.
  std::unordered_map<std::string, std::string> handedNames_;
  // Names of ended local tunnels whose value the store may still hold → that value, until their
  // release reaches the store or a claim of this node takes them over.
  std::unordered_map<std::string, std::string> releasing_;
  // Values this node keeps names under in the store for the grace time → the wait that ends it.
  std::unordered_map<std::string, asio::steady_timer*> keptWaits_;
  std::unordered_map<std::string, std::string> names_;  // every held name → its node
  std::unordered_map<std::string, std::string> nodes_;  // node → its node-to-node address
  RouteLookups lookups_;
  LostNames lost_;
  std::string lostReason_;  // names the grace time
  RefusalLog* refusals_ = nullptr;
};

// The refusal that a registration gets while the node cannot reach the store, and its cause.
extern const char kNoStoreReason[];
inline constexpr Refusal kNoStoreCause = Refusal::kClusterStore;
// The refusal that a registration gets while another process holds this node's name.
extern const char kNodeNameHeldReason[];

}  // namespace gateway
