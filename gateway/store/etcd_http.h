// HTTP/1.1 to the store's JSON gateway: a POST of a JSON body to one of its endpoints and its
// answer, over kept-alive connections, or a streamed answer handed on object by object as it
// arrives; with credentials, each under the token they were traded for. Owned by the store's
// client; used on the gateway's io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/etcd_auth.h"

namespace gateway {

// A streamed call in progress: closing its socket (stop) ends it.
struct StreamedCall {
  std::optional<asio::ip::tcp::socket> socket;
  bool stopped = false;
  bool quiet = false;  // it ended because the store sent nothing for the call's quiet limit
  void stop();
};

// When a call's request was written to the store.
using SentTime = std::chrono::steady_clock::time_point;
// When a caller stops waiting for a call, its every connect and try included.
using CallDeadline = std::chrono::steady_clock::time_point;
inline constexpr CallDeadline kNoCallDeadline = CallDeadline::max();

class EtcdHttp {
 public:
  // `endpoints` are "http://host:port" or "host:port"; each call waits at most `limit`. With
  // `credentials`, every call carries the token they are traded for first, and a token the store
  // no longer knows is traded again once per call; a refused trade fails the call, naming the
  // user and the store's reason.
  EtcdHttp(std::vector<std::string> endpoints, std::chrono::milliseconds limit,
           EtcdCredentials credentials = {});

  // POSTs `body` to `path`; the answer's body when its status is 200. Tries the endpoints in
  // turn, starting from the one that answered last, until one answers, each try waiting at most
  // `limit` (the client's own when zero); the error names the last failure. `sentAt`, when
  // given, gets when the answered try was written. The call fails once `until` is reached,
  // whatever it was waiting for. The object must outlive the call.
  asio::awaitable<Result<std::string>> post(std::string path, std::string body,
                                            std::chrono::milliseconds limit = {},
                                            SentTime* sentAt = nullptr,
                                            CallDeadline until = kNoCallDeadline);

  // POSTs and hands each JSON object of the streamed answer (at most `mostPerObject` bytes) to
  // `onObject` until the answer ends, the connection fails, onObject fails, call->stop(), or no
  // byte comes for `quiet` (then call->quiet is set).
  asio::awaitable<Status> postStreaming(std::string path, std::string body,
                                        std::shared_ptr<StreamedCall> call, size_t mostPerObject,
                                        std::chrono::milliseconds quiet,
                                        std::function<Status(const std::string&)> onObject);

  size_t endpointCount() const { return endpoints_.size(); }

 private:
  // A connection to the endpoint that answered last, or the next one that accepts, each connect
  // waiting at most the client's limit and none past `until`.
  asio::awaitable<Result<asio::ip::tcp::socket>> connectAny(CallDeadline until = kNoCallDeadline);
  // One POST as post() describes it, without a new token; `refusedWith` gets the status of an
  // answer other than 200.
  asio::awaitable<Result<std::string>> send(std::string path, std::string body,
                                            std::chrono::milliseconds limit, SentTime* sentAt,
                                            unsigned& refusedWith, CallDeadline until);
  // A token for the credentials, unless one is held.
  asio::awaitable<Status> haveToken(CallDeadline until);
  std::string requestText(const std::string& path, const std::string& body) const;

  std::vector<std::string> endpoints_;  // host:port
  size_t current_ = 0;
  std::chrono::milliseconds limit_;
  std::vector<asio::ip::tcp::socket> idle_;  // kept-alive connections to endpoints_[current_]
  EtcdCredentials credentials_;
  std::string token_;  // from the credentials; empty: none yet, or none needed
};

// "host:port" of "http://host:port/"; an error for other schemes or no port.
Result<std::string> etcdEndpointAddress(const std::string& url);

}  // namespace gateway
