// The command line of a node of a cluster: the store, the node's name and its node-to-node
// addresses, the shared secret's file and the lease's time. None of them: a gateway of its own.
#pragma once

#include "common/error.h"
#include "common/flag_set.h"
#include "core/cluster_settings.h"

namespace gateway {

void defineClusterFlags(FlagSet& flags);
// Fills `into` from the flags; an error names the flag. Without -cluster-etcd the others must
// stay unset.
[[nodiscard]] Status clusterSettingsFrom(const ParsedFlags& parsed, ClusterSettings& into);

}  // namespace gateway
