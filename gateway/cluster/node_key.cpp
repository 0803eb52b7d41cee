/*
 * Claims a key in at most two store calls: a create, then, where the key exists under an earlier
 * lease of this process, a replace that moves it to the new one.
 */
#include "cluster/node_key.h"

#include <algorithm>

namespace gateway {

asio::awaitable<Result<NodeKeyHolder>> claimNodeKey(EtcdClient& etcd, std::string key,
                                                    std::string address, int64_t lease,
                                                    std::vector<int64_t> ownLeases) {
  Result<Claim> claim = co_await etcd.createIfAbsent(key, address, lease);
  if (!claim.ok()) co_return claim.error();
  if (claim.value().created) co_return NodeKeyHolder();
  if (!claim.value().holder) co_return Error{"etcd: the node key's transaction found no holder"};
  const KeyValue holder = *claim.value().holder;
  if (holder.lease == lease) co_return NodeKeyHolder();
  if (holder.lease == 0 ||
      std::find(ownLeases.begin(), ownLeases.end(), holder.lease) == ownLeases.end())
    co_return NodeKeyHolder(holder);
  // Tied to the revision just read, so a write by anyone in between ends in an error and is not
  // overwritten.
  Result<bool> moved = co_await etcd.replaceIfUnchanged(key, address, lease, holder.modRevision);
  if (!moved.ok()) co_return moved.error();
  if (!moved.value()) co_return Error{"etcd: the node key changed while it was moved"};
  co_return NodeKeyHolder();
}

}  // namespace gateway
