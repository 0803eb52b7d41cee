#include "http/request_reader.h"

#include "common/no_throw.h"
#include "http/read_more.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

RequestStart ended(HeadOutcome outcome, std::string refusal = {}) {
  RequestStart start;
  start.outcome = outcome;
  start.refusal = std::move(refusal);
  return start;
}

}  // namespace

asio::awaitable<RequestStart> readRequestStart(tcp::socket& socket, std::string& unread,
                                               std::chrono::milliseconds limit) {
  Deadline deadline(socket, limit);
  MessageFraming request = MessageFraming::request();
  for (;;) {
    if (!unread.empty()) {
      // The framing looks at each byte once, however the head is cut into reads.
      Result<size_t> taken = request.feed(unread);
      if (!taken.ok()) {
        const bool tooLarge = !request.headDone() && unread.size() >= kMaxFramingLine;
        co_return ended(tooLarge ? HeadOutcome::kTooLarge : HeadOutcome::kRefused,
                        taken.error().text);
      }
      if (request.headDone()) {
        RequestStart start;
        start.outcome = HeadOutcome::kComplete;
        start.bytes = unread.substr(0, taken.value());
        start.headSize = request.headSize();
        unread.erase(0, taken.value());
        unread.shrink_to_fit();  // a request may wait long for its data connection: keep it small
        start.framing.emplace(std::move(request));
        co_return start;
      }
    } else {
      unread.shrink_to_fit();  // no buffer is held for a connection that is idle
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) co_return ended(deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded);
    }
    const asio::error_code ec = co_await readMore(socket, unread, kReadChunk);
    if (ec || deadline.expired())
      co_return ended(deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded);
  }
}

}  // namespace gateway
