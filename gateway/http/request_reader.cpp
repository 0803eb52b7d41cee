#include "http/request_reader.h"

#include "common/no_throw.h"
#include "http/head.h"
#include "http/read_more.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Has the parser judge the head that ends at `headSize` in `unread`, with what followed it.
RequestStart judged(std::string& unread, size_t headSize) {
  RequestStart start;
  MessageFraming request = MessageFraming::request();
  Result<size_t> taken = request.feed(unread);
  if (taken.ok() && !request.headDone()) taken = Error{"a head that does not end at its blank line"};
  if (!taken.ok()) {
    start.outcome = headSize >= kMaxFramingLine ? HeadOutcome::kTooLarge : HeadOutcome::kRefused;
    start.refusal = taken.error().text;
    return start;
  }
  start.outcome = HeadOutcome::kComplete;
  start.bytes = unread.substr(0, taken.value());
  start.headSize = headSize;
  unread.erase(0, taken.value());
  unread.shrink_to_fit();  // a request may wait long for its data connection: keep it small
  start.framing.emplace(std::move(request));
  return start;
}

}  // namespace

asio::awaitable<RequestStart> readRequestStart(tcp::socket& socket, std::string& unread,
                                               std::chrono::milliseconds limit) {
  Deadline deadline(socket, limit);
  size_t searched = 0;  // the blank line is not in unread[0, searched), bar its first bytes
  for (;;) {
    // Only the new bytes are searched, and the three before them that a blank line may start in.
    const size_t from = searched >= 3 ? searched - 3 : 0;
    if (std::optional<size_t> end = headEnd(std::string_view(unread).substr(from)))
      co_return judged(unread, from + *end);
    searched = unread.size();
    if (unread.size() >= kMaxFramingLine) {
      RequestStart start;
      start.outcome = HeadOutcome::kTooLarge;
      co_return start;
    }
    if (unread.empty()) {
      unread.shrink_to_fit();  // no buffer is held for a connection that is idle
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) {
        RequestStart start;
        start.outcome = deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded;
        co_return start;
      }
    }
    const asio::error_code ec = co_await readMore(socket, unread, kReadChunk);
    if (ec || deadline.expired()) {
      RequestStart start;
      start.outcome = deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded;
      co_return start;
    }
  }
}

}  // namespace gateway
