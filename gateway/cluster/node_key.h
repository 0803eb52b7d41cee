// The node's key in the cluster's store, which says where the other nodes reach it: created only
// where it is absent, bound to the node's lease, so that of two processes started with one node
// name only one serves. Used by the cluster on the gateway's io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/etcd_client.h"

namespace gateway {

// What a node found at its key: nothing when it holds the key now under `lease`, else the key as
// another process holds it.
using NodeKeyHolder = std::optional<KeyValue>;

// Creates key = address under `lease` where the key is absent. A key under one of `ownLeases`
// (this process's earlier leases, since fenced) is moved to `lease`; a key under `lease` itself is
// a try whose write landed unanswered. An error when the store failed or the key changed while it
// was read.
asio::awaitable<Result<NodeKeyHolder>> claimNodeKey(EtcdClient& etcd, std::string key,
                                                    std::string address, int64_t lease,
                                                    std::vector<int64_t> ownLeases);

}  // namespace gateway
