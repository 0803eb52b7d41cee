// The calls of the store (etcd v3) that the cluster makes, over its JSON gateway: leases,
// create-if-absent bound to a lease, conditional delete, range and watch of a key prefix.
// Keys and values are plain bytes here; base64 and integers-as-strings stay inside. A field
// that the store leaves out holds its default (0, false, empty).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/etcd_http.h"
#include "common/error.h"

namespace gateway {

struct KeyValue {
  std::string key, value;
  int64_t lease = 0;
  int64_t modRevision = 0;
};

struct RangeAnswer {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;  // the store's revision at the time of the answer
};

// One change seen by a watch.
struct WatchEvent {
  bool deleted = false;  // else put
  KeyValue kv;
};

// Why a watch ended.
struct WatchEnd {
  Error error;
  bool quiet = false;      // nothing came for its quiet limit: the connection may be dead
  bool cancelled = false;  // the store ended it (the history asked for is compacted)
};

// What a create-if-absent found.
struct Claim {
  bool created = false;
  std::optional<KeyValue> holder;  // when not created: the key as it stands, if it still does
};

class EtcdClient {
 public:
  // With credentials, for a store that has authentication on (see EtcdHttp).
  EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds limit,
             EtcdCredentials credentials = {})
      : http_(std::move(endpoints), limit, std::move(credentials)) {}

  // A new lease of `ttl`; its id. `sentAt`, when given, gets when the answered try was sent:
  // the store counts the lease from later than that.
  asio::awaitable<Result<int64_t>> grantLease(std::chrono::seconds ttl,
                                              SentTime* sentAt = nullptr);
  // Renews the lease; its time left, 0 when the store no longer has it. Each try waits at most
  // `perTry` (the client's own limit when zero); `sentAt` as for grantLease.
  asio::awaitable<Result<int64_t>> keepAlive(int64_t lease, std::chrono::milliseconds perTry = {},
                                             SentTime* sentAt = nullptr);
  // Gives the lease back: its keys go at once. Fails once `until` is reached.
  asio::awaitable<Status> revokeLease(int64_t lease, CallDeadline until = kNoCallDeadline);
  // Puts key = value bound to the lease only when the key does not exist, in one transaction.
  // Fails once `until` is reached, as do the calls below that take one; the store may have
  // applied a call that failed so.
  asio::awaitable<Result<Claim>> createIfAbsent(std::string key, std::string value, int64_t lease,
                                                CallDeadline until = kNoCallDeadline);
  // Puts key = value bound to the lease, whatever was there.
  asio::awaitable<Status> put(std::string key, std::string value, int64_t lease);
  // Puts key = value bound to the lease only while its value is `expected`; true when it did.
  asio::awaitable<Result<bool>> replaceIfValue(std::string key, std::string expected,
                                               std::string value, int64_t lease);
  // Puts key = value bound to the lease only when the key's last change is `modRevision`: takes
  // over a key whose holder was read. True when it did.
  asio::awaitable<Result<bool>> replaceIfUnchanged(std::string key, std::string value,
                                                   int64_t lease, int64_t modRevision,
                                                   CallDeadline until = kNoCallDeadline);
  // Deletes the key only while its value is `value`; true when it did.
  asio::awaitable<Result<bool>> deleteIfValue(std::string key, std::string value);
  // The key, when it exists.
  asio::awaitable<Result<std::optional<KeyValue>>> get(std::string key);
  // Every key under the prefix.
  asio::awaitable<Result<RangeAnswer>> range(std::string prefix);
  // Watches the prefix from `fromRevision` on, handing each batch of changes to `onEvents`,
  // until the stream fails, nothing comes for `quiet`, or call->stop(); always ends with why.
  // The first batch, empty, says that the store has set the watch up: from then on no change is
  // missed. A batch holds every change of each revision in it.
  asio::awaitable<WatchEnd> watch(std::string prefix, int64_t fromRevision,
                                  std::shared_ptr<StreamedCall> call, std::chrono::milliseconds quiet,
                                  std::function<void(const std::vector<WatchEvent>&)> onEvents);

 private:
  EtcdHttp http_;
};

// The key just past every key that starts with `prefix`, as a range's end.
std::string prefixEnd(std::string prefix);

}  // namespace gateway
