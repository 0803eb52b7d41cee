// What every task of the gateway shares: its settings, its registry, the connection budgets and
// the refusal log. Owned by the Gateway and kept alive by the tasks that hold it; used on the
// gateway's io_context thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "limits/budget.h"
#include "limits/handshake_queue.h"
#include "limits/refusal_log.h"
#include "state/metrics.h"
#include "state/settings.h"
#include "tunnels/ready_streams.h"
#include "tunnels/registry.h"

namespace gateway {

class Cluster;  // cluster/cluster.h

struct State {
  explicit State(Settings s)
      : settings(std::move(s)),
        registry(NameRules{settings.reservedNames, settings.nameGrace, settings.maxTunnels,
                           settings.cluster.enabled() ? settings.cluster.nodeName + "." : ""}),
        publicBudget(std::make_shared<ConnectionBudget>(settings.maxPublic,
                                                        settings.maxPublicPerAddress)),
        handshakes(std::make_shared<HandshakeQueue>(settings.maxHandshakes)),
        ready(std::make_shared<ReadyStreams>(
            registry, ReadyRules{settings.readyStreams, settings.maxReadyStreams, settings.readyAge,
                                 settings.dataWait})) {}
  Settings settings;
  Registry registry;
  // Every public connection to its end: visitors, and the authorization page's on -web.
  std::shared_ptr<ConnectionBudget> publicBudget;
  std::shared_ptr<HandshakeQueue> handshakes;  // client-port connections until their first line
  std::shared_ptr<ReadyStreams> ready;  // streams announced ahead of the requests of tunnels in use
  RefusalLog refusals;
  Metrics metrics;  // what the admin listener shows
  uint64_t streamsStarted = 0;  // numbers the streams in the log, which never shows their ids
  std::shared_ptr<Cluster> cluster;  // set when the gateway is a node of a cluster
};

}  // namespace gateway
