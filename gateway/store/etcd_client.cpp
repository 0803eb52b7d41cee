/*
 * Turns lease, key and watch operations into etcd JSON calls and reads the answers back into plain
 * structs. An ordinary call builds its body, posts it through the client's one EtcdHttp, mostly by
 * way of callJson, and picks fields out of the parsed answer; transport and parse errors go up
 * unchanged. Conditional writes are single transactions made with compareEqual, so no other client
 * can get between the check and the write. A watch keeps a stream open and handles objects as they
 * arrive. Leases and revisions are not remembered here: the caller passes them in.
 */
#include "store/etcd_client.h"

#include <nlohmann/json.hpp>

#include "store/base64.h"
#include "store/json.h"

namespace gateway {

namespace {

// Bounds one object of the watch stream, in bytes; the stream as a whole has no limit, since it
// runs for as long as the watch does.
constexpr size_t kMostWatchObject = 4 * 1024 * 1024;

// Members are written in the order given. Every text in a body is base64 or a fixed word, so
// dump() never meets the bad UTF-8 it would throw on. A body is built in a statement of its own:
// g++ 12 refuses these braced lists inside a co_await's ("array used as initializer").
using Json = nlohmann::ordered_json;

// etcd's JSON gateway takes bytes fields in base64 and 64-bit integers as strings.
std::string b64(const std::string& bytes) { return base64Encode(bytes); }
std::string integer(int64_t n) { return std::to_string(n); }

// A transaction's one compare: the key's `target` (CREATE, MOD or VALUE), read from the field
// `field`, equals `value`.
Json compareEqual(const std::string& key, const char* target, const char* field,
                  const std::string& value) {
  // Creating a missing key, for example, compares as
  // [{"key":k,"result":"EQUAL","target":"CREATE","create_revision":"0"}]. The key, and a value
  // compared with VALUE, must already be in base64.
  return Json::array(
      {Json{{"key", key}, {"result", "EQUAL"}, {"target", target}, {field, value}}});
}

// A transaction's one put of key = value bound to the lease (key and value in base64).
Json putOf(const std::string& key, const std::string& value, int64_t lease) {
  return Json::array(
      {Json{{"request_put", Json{{"key", key}, {"value", value}, {"lease", integer(lease)}}}}});
}

// The store's "result" wrapper of streamed answers, when there is one.
const JsonValue& unwrapped(const JsonValue& answer) {
  // The reference returned points into `answer`, which must outlive it.
  const JsonValue* result = answer.find("result");
  return result && result->kind == JsonValue::Kind::kObject ? *result : answer;
}

Result<KeyValue> keyValueOf(const JsonValue& kv) {
  std::optional<std::string> key = base64Decode(kv.textAt("key"));
  std::optional<std::string> value = base64Decode(kv.textAt("value"));
  if (!key || !value) return Error{"etcd: a key or value that is no base64"};
  return KeyValue{std::move(*key), std::move(*value), kv.integerAt("lease"),
                  kv.integerAt("mod_revision")};
}

// No list at all means no keys, not an error. One item that cannot be decoded fails the whole
// list, so a caller never takes a partial list for a full one.
Result<std::vector<KeyValue>> keyValuesOf(const JsonValue* kvs) {
  std::vector<KeyValue> out;
  if (!kvs) return out;
  for (const JsonValue& item : kvs->items) {
    Result<KeyValue> kv = keyValueOf(item);
    if (!kv.ok()) return kv.error();
    out.push_back(std::move(kv.value()));
  }
  return out;
}

// The empty limit passed to post means the client's own limit for each try. `http` and `sentAt`
// are used across the suspension, so both must outlive the call.
asio::awaitable<Result<JsonValue>> callJson(EtcdHttp& http, std::string path, std::string body,
                                            SentTime* sentAt = nullptr,
                                            CallDeadline until = kNoCallDeadline) {
  Result<std::string> answer =
      co_await http.post(std::move(path), std::move(body), {}, sentAt, until);
  if (!answer.ok()) co_return answer.error();
  co_return parseJson(answer.value());
}

}  // namespace

std::string prefixEnd(std::string prefix) {
  while (!prefix.empty()) {
    // The cast matters where char is signed: 0xFF would read as -1, pass the test and wrap to 0.
    // "ab" becomes "ac"; "a" followed by 0xFF drops that byte, which cannot be raised, and becomes
    // "b".
    if (static_cast<unsigned char>(prefix.back()) < 0xFF) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  // Reached when no byte could be raised. etcd reads a range end of one zero byte as no upper
  // bound.
  return std::string(1, '\0');  // every key
}

asio::awaitable<Result<int64_t>> EtcdClient::grantLease(std::chrono::seconds ttl,
                                                       SentTime* sentAt) {
  const std::string body = Json{{"TTL", integer(ttl.count())}}.dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/lease/grant", body, sentAt);
  if (!answer.ok()) co_return answer.error();
  const int64_t id = answer.value().integerAt("ID");
  // A missing "ID" also reads as 0, and etcd takes lease 0 in a put to mean no lease, so handing
  // it on would leave keys that never expire.
  if (id == 0) co_return Error{"etcd lease grant: no lease in the answer"};
  co_return id;
}

// Posts directly rather than through callJson, which has no way to pass `perTry`. The answer comes
// from a streaming call, so the TTL sits inside "result": {"result":{"TTL":"10"}} gives 10.
asio::awaitable<Result<int64_t>> EtcdClient::keepAlive(int64_t lease,
                                                      std::chrono::milliseconds perTry,
                                                      SentTime* sentAt) {
  const std::string body = Json{{"ID", integer(lease)}}.dump();
  Result<std::string> text = co_await http_.post("/v3/lease/keepalive", body, perTry, sentAt);
  if (!text.ok()) co_return text.error();
  Result<JsonValue> answer = parseJson(text.value());
  if (!answer.ok()) co_return answer.error();
  // A lease the store no longer has is answered with no TTL at all.
  co_return unwrapped(answer.value()).integerAt("TTL");
}

asio::awaitable<Status> EtcdClient::revokeLease(int64_t lease, CallDeadline until) {
  const std::string body = Json{{"ID", integer(lease)}}.dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/lease/revoke", body, nullptr, until);
  if (!answer.ok()) co_return answer.error();
  co_return std::nullopt;
}

// The failure branch reads the key in the same transaction, so the holder is what made the compare
// fail. EtcdHttp may resend a try that got no answer; if the store had applied it, the holder
// found can be this call's own value.
asio::awaitable<Result<Claim>> EtcdClient::createIfAbsent(std::string key, std::string value,
                                                          int64_t lease, CallDeadline until) {
  const std::string k = b64(key);
  const std::string body =
      Json{{"compare", compareEqual(k, "CREATE", "create_revision", integer(0))},
           {"success", putOf(k, b64(value), lease)},
           {"failure", Json::array({Json{{"request_range", Json{{"key", k}}}}})}}
          .dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/txn", body, nullptr, until);
  if (!answer.ok()) co_return answer.error();
  Claim claim;
  // A transaction whose compare failed leaves "succeeded" out.
  claim.created = answer.value().boolAt("succeeded");
  // On success the response is the put's, with no range to read.
  if (claim.created) co_return claim;
  const JsonValue* responses = answer.value().find("responses");
  if (responses && !responses->items.empty()) {
    const JsonValue* range = responses->items.front().find("response_range");
    Result<std::vector<KeyValue>> kvs = keyValuesOf(range ? range->find("kvs") : nullptr);
    if (!kvs.ok()) co_return kvs.error();
    // The holder's modRevision is what replaceIfUnchanged needs to take the key over.
    if (!kvs.value().empty()) claim.holder = std::move(kvs.value().front());
  }
  co_return claim;
}

// If the key was read at revision 57, any later put moves it past 57, even one that writes the
// same value, and the compare fails. False is an answer, not an error.
asio::awaitable<Result<bool>> EtcdClient::replaceIfUnchanged(std::string key, std::string value,
                                                             int64_t lease, int64_t modRevision,
                                                             CallDeadline until) {
  const std::string k = b64(key);
  const std::string body =
      Json{{"compare", compareEqual(k, "MOD", "mod_revision", integer(modRevision))},
           {"success", putOf(k, b64(value), lease)}}
          .dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/txn", body, nullptr, until);
  if (!answer.ok()) co_return answer.error();
  co_return answer.value().boolAt("succeeded");
}

asio::awaitable<Status> EtcdClient::put(std::string key, std::string value, int64_t lease) {
  const std::string body =
      Json{{"key", b64(key)}, {"value", b64(value)}, {"lease", integer(lease)}}.dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/put", body);
  if (!answer.ok()) co_return answer.error();
  co_return std::nullopt;
}

// Compares content, not history: a key changed and then set back to `expected` still matches. A
// missing key does not match.
asio::awaitable<Result<bool>> EtcdClient::replaceIfValue(std::string key, std::string expected,
                                                         std::string value, int64_t lease) {
  const std::string k = b64(key);
  const std::string body = Json{{"compare", compareEqual(k, "VALUE", "value", b64(expected))},
                                {"success", putOf(k, b64(value), lease)}}
                               .dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/txn", body);
  if (!answer.ok()) co_return answer.error();
  co_return answer.value().boolAt("succeeded");
}

// Check and delete share a transaction, so a key that someone else has since taken with another
// value stays.
asio::awaitable<Result<bool>> EtcdClient::deleteIfValue(std::string key, std::string value) {
  const std::string k = b64(key);
  const std::string body =
      Json{{"compare", compareEqual(k, "VALUE", "value", b64(value))},
           {"success", Json::array({Json{{"request_delete_range", Json{{"key", k}}}}})}}
          .dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/txn", body);
  if (!answer.ok()) co_return answer.error();
  co_return answer.value().boolAt("succeeded");
}

// Without a range_end the store looks up this exact key, so at most one comes back.
asio::awaitable<Result<std::optional<KeyValue>>> EtcdClient::get(std::string key) {
  const std::string body = Json{{"key", b64(key)}}.dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/range", body);
  if (!answer.ok()) co_return answer.error();
  Result<std::vector<KeyValue>> kvs = keyValuesOf(answer.value().find("kvs"));
  if (!kvs.ok()) co_return kvs.error();
  if (kvs.value().empty()) co_return std::optional<KeyValue>();
  co_return std::optional<KeyValue>(std::move(kvs.value().front()));
}

asio::awaitable<Result<RangeAnswer>> EtcdClient::range(std::string prefix) {
  const std::string body = Json{{"key", b64(prefix)}, {"range_end", b64(prefixEnd(prefix))}}.dump();
  Result<JsonValue> answer = co_await callJson(http_, "/v3/kv/range", body);
  if (!answer.ok()) co_return answer.error();
  RangeAnswer out;
  const JsonValue* header = answer.value().find("header");
  // A watch that is to follow this answer starts at revision + 1: after 100, from 101, it neither
  // misses nor repeats a change.
  out.revision = header ? header->integerAt("revision") : 0;
  Result<std::vector<KeyValue>> kvs = keyValuesOf(answer.value().find("kvs"));
  if (!kvs.ok()) co_return kvs.error();
  out.kvs = std::move(kvs.value());
  co_return out;
}

asio::awaitable<WatchEnd> EtcdClient::watch(
    std::string prefix, int64_t fromRevision, std::shared_ptr<StreamedCall> call,
    std::chrono::milliseconds quiet, std::function<void(const std::vector<WatchEvent>&)> onEvents) {
  const std::string body = Json{{"create_request", Json{{"key", b64(prefix)},
                                                        {"range_end", b64(prefixEnd(prefix))},
                                                        {"start_revision", integer(fromRevision)}}}}
                               .dump();
  bool cancelled = false;
  // Runs once for each object in the stream; returning an error ends the stream. The captured
  // references stay valid because this coroutine's frame lives until postStreaming is done.
  auto onObject = [&onEvents, &cancelled](const std::string& text) -> Status {
    Result<JsonValue> parsed = parseJson(text);
    if (!parsed.ok()) return parsed.error();
    const JsonValue& result = unwrapped(parsed.value());
    // The error stands beside "result", so it is looked up in the whole object, not the unwrapped
    // one.
    if (const JsonValue* error = parsed.value().find("error"))
      return Error{"etcd watch: " + error->textAt("message")};
    if (result.boolAt("canceled") || result.integerAt("compact_revision") != 0) {
      // Set apart from the error text so that the caller can tell a watch that the store ended
      // from a broken connection.
      cancelled = true;
      return Error{"etcd watch: cancelled by the store"};
    }
    std::vector<WatchEvent> events;
    if (const JsonValue* list = result.find("events")) {
      for (const JsonValue& item : list->items) {
        const JsonValue* kv = item.find("kv");
        if (!kv) continue;
        Result<KeyValue> parsedKv = keyValueOf(*kv);
        if (!parsedKv.ok()) return parsedKv.error();
        // The store leaves out the type of a put, its default, so anything but "DELETE" counts as
        // a put.
        events.push_back(WatchEvent{item.textAt("type") == "DELETE", std::move(parsedKv.value())});
      }
    }
    // Called even with no events, since the store's first answer only confirms the watch. The next
    // read waits until this returns.
    onEvents(events);
    return std::nullopt;
  };
  Status ended =
      co_await http_.postStreaming("/v3/watch", body, call, kMostWatchObject, quiet, onObject);
  co_return WatchEnd{ended ? *ended : Error{"etcd watch ended"}, call->quiet, cancelled};
}

}  // namespace gateway
