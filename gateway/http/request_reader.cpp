#include "http/request_reader.h"

#include <asio/steady_timer.hpp>
#include <algorithm>
#include <optional>

#include "common/display_text.h"
#include "common/no_throw.h"
#include "http/target_authority.h"
#include "stream/read_more.h"
#include "limits/deadline.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Reads this small that leave the head unfinished are drips, not segments of a real network
// (those are hundreds of bytes at least, but for the last of a head). Past a few of them, as a
// client that writes its head line by line makes, each next read waits a moment, so that the
// bytes dripped meanwhile come in one read and a dripping connection costs a bounded number of
// reads a second.
constexpr size_t kDripRead = 256;
constexpr int kDripsBeforePause = 8;
constexpr auto kDripPause = std::chrono::milliseconds(20);

RequestStart ended(HeadOutcome outcome, std::string refusal = {}) {
  RequestStart start;
  start.outcome = outcome;
  start.refusal = std::move(refusal);
  return start;
}

}  // namespace

asio::awaitable<RequestStart> readRequestStart(VisitorStream& stream, std::string& unread,
                                               std::chrono::milliseconds limit) {
  tcp::socket& socket = stream.socket();
  Deadline deadline(socket, limit);
  MessageFraming request = MessageFraming::request();
  std::optional<asio::steady_timer> dripPause;  // made for a connection that drips only
  int drips = 0;
  for (;;) {
    if (!unread.empty()) {
      // The framing looks at each byte once, however the head is cut into reads.
      Result<size_t> taken = request.feed(unread);
      if (!taken.ok()) {
        const bool tooLarge = !request.headDone() && unread.size() >= kMaxFramingLine;
        co_return ended(tooLarge ? HeadOutcome::kTooLarge : HeadOutcome::kRefused,
                        taken.error().text);
      }
      if (request.headDone() && request.requestHead().hostDisagrees) {
        const RequestHead& head = request.requestHead();
        // The authority alone: the target's query may carry keys, which stay out of the log.
        const std::string_view named = authorityOfTarget(head.target).value_or("");
        co_return ended(HeadOutcome::kHostDisagrees, "its target names " + displaySafe(named) +
                                                         ", its Host header " +
                                                         displaySafe(head.host.value_or("")));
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
      if (drips > kDripsBeforePause) {
        if (!dripPause) dripPause.emplace(socket.get_executor());
        dripPause->expires_after(kDripPause);
        (void)co_await dripPause->async_wait(kNoThrow);
        if (deadline.expired()) co_return ended(HeadOutcome::kTimedOut);
      }
    } else if (!stream.hasBufferedInput()) {
      unread.shrink_to_fit();  // no buffer is held for a connection that is idle
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) co_return ended(deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded);
    }
    const size_t before = unread.size();
    const asio::error_code ec = co_await readMore(stream, unread, kReadChunk);
    if (unread.size() - before < kDripRead) ++drips;
    if (ec || deadline.expired())
      co_return ended(deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded);
  }
}

asio::awaitable<std::optional<std::string>> readRequestBody(VisitorStream& stream,
                                                            std::string& unread,
                                                            std::string_view cameWithHead,
                                                            size_t length,
                                                            std::chrono::milliseconds limit) {
  std::string body(cameWithHead.substr(0, length));
  const size_t fromUnread = std::min(unread.size(), length - body.size());
  body += unread.substr(0, fromUnread);
  unread.erase(0, fromUnread);
  if (body.size() == length) co_return body;
  const size_t have = body.size();
  body.resize(length);
  Deadline deadline(stream.socket(), limit);
  for (size_t got = have; got < length;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(body.data() + got, length - got));
    if (ec) co_return std::nullopt;
    got += n;
  }
  co_return body;
}

}  // namespace gateway
