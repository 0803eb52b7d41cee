#include "http_exchange.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "common/copy_chunk.h"
#include "common/net.h"
#include "common/stream_copy.h"
#include "deadline.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 16 * 1024;

// Reads what the socket has (at most kReadChunk bytes) onto the end of `into`.
asio::awaitable<asio::error_code> readMore(tcp::socket& socket, std::string& into) {
  const size_t old = into.size();
  into.resize(old + kReadChunk);
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(into.data() + old, kReadChunk),
                                                 kNoThrow);
  into.resize(old + n);
  co_return ec;
}

enum class RequestEnd { kRunning, kWhole, kFailed };

struct Exchange {  // shared by the exchange and its request-side task
  Exchange(tcp::socket& p, std::string& u, tcp::socket d, MessageFraming r)
      : publicSide(p), unread(u), dataSide(std::move(d)), request(std::move(r)) {}
  tcp::socket& publicSide;  // the caller's, which waits for the task before it returns
  std::string& unread;
  tcp::socket dataSide;
  MessageFraming request;
  RelayCounts counts;
  RequestEnd requestEnd = RequestEnd::kRunning;
  asio::experimental::channel<void(asio::error_code, bool)> requestDone{dataSide.get_executor(), 1};
};

// Passes a counted body (`left` bytes) from one socket to the other as it comes, without the
// parser: through the splice copy where the system has one. False when a side failed or the
// source ended first.
asio::awaitable<bool> passCountedBody(tcp::socket& from, tcp::socket& to, uint64_t left,
                                      uint64_t& counted) {
  uint64_t moved = 0;
  const CopyEnd copied = co_await copyStream(from, to, moved, left);
  counted += moved;
  co_return !copied.error && moved == left;
}

// Passes the rest of the request's body on, as it comes; stops reading at its end, so the next
// request waits on the public side (in `unread`, or not yet read) until this answer is back.
asio::awaitable<void> carryRequestBody(std::shared_ptr<Exchange> x) {
  bool failed = false;
  while (!x->request.done()) {
    if (!x->unread.empty()) {
      Result<size_t> taken = x->request.feed(x->unread);
      if (!taken.ok()) {
        failed = true;
        break;
      }
      if (taken.value() > 0) {
        auto [ec, written] = co_await asio::async_write(
            x->dataSide, asio::buffer(x->unread.data(), taken.value()), kNoThrow);
        x->counts.toData += written;
        x->unread.erase(0, taken.value());
        if (ec) {
          failed = true;
          break;
        }
        continue;
      }
    }
    if (const std::optional<uint64_t> left = x->request.bodyLeft(); left && x->unread.empty()) {
      if (!co_await passCountedBody(x->publicSide, x->dataSide, *left, x->counts.toData)) {
        failed = true;
        break;
      }
      x->request.bodyPassed();
      continue;
    }
    // Also the public side's end: it cuts off a body that is still owed.
    const asio::error_code ec = co_await readMore(x->publicSide, x->unread);
    if (ec) {
      failed = true;
      break;
    }
  }
  x->requestEnd = failed ? RequestEnd::kFailed : RequestEnd::kWhole;
  // A broken request can get no answer that makes sense: ending the data side ends the exchange.
  if (failed) closeQuietly(x->dataSide);
  x->requestDone.try_send(asio::error_code{}, true);  // room for one: never waits
}

// Passes everything else from the data side to the public side, until either fails or ends.
asio::awaitable<void> copyToEnd(Exchange& x, std::string& pending) {
  for (;;) {
    const asio::error_code readError = co_await readMore(x.dataSide, pending);
    auto [writeError, written] =
        co_await asio::async_write(x.publicSide, asio::buffer(pending), kNoThrow);
    x.counts.toPublic += written;
    pending.clear();
    if (readError || writeError) co_return;
  }
}

struct AnswerEnd {
  bool whole = false;       // the answer ended by its own framing, or by a close it was meant to
  bool keepAlive = false;
  bool switched = false;    // the connection now carries another protocol
  std::string rest;         // bytes from the data side after the answer's end
};

// Passes the answer back: interim answers, then the final one, as far as their framing goes.
asio::awaitable<AnswerEnd> carryAnswer(Exchange& x, std::string pending) {
  const RequestHead& asked = x.request.requestHead();
  const bool noBody = asked.isHead || asked.isConnect;
  MessageFraming answer = MessageFraming::answer(noBody);
  AnswerEnd end;
  for (;;) {
    bool tookSome = false;
    if (!pending.empty()) {
      Result<size_t> taken = answer.feed(pending);
      // An answer whose framing cannot be followed still reaches the visitor, up to the end of
      // the data side, but nothing can follow it on this connection.
      const size_t n = taken.ok() ? taken.value() : pending.size();
      auto [writeError, written] =
          co_await asio::async_write(x.publicSide, asio::buffer(pending.data(), n), kNoThrow);
      x.counts.toPublic += written;
      pending.erase(0, n);
      if (writeError) co_return end;
      if (!taken.ok()) {
        co_await copyToEnd(x, pending);
        co_return end;
      }
      tookSome = n > 0;
    }
    if (const std::optional<uint64_t> left = answer.bodyLeft(); left && pending.empty()) {
      if (!co_await passCountedBody(x.dataSide, x.publicSide, *left, x.counts.toPublic))
        co_return end;  // cut off, or a side failed
      answer.bodyPassed();
    }
    if (answer.done()) {
      const int status = answer.answerHead().status;
      if (status == 101 || (asked.isConnect && status / 100 == 2)) {
        end.whole = end.switched = true;
        end.rest = std::move(pending);
        co_return end;
      }
      if (status / 100 != 1) {
        end.whole = true;
        end.keepAlive = answer.answerHead().keepAlive;
        co_return end;
      }
      answer = MessageFraming::answer(noBody);  // that was an interim answer: the final follows
      continue;
    }
    if (tookSome) continue;
    const asio::error_code ec = co_await readMore(x.dataSide, pending);
    if (ec) {  // the data side ended: the end of an answer without a length, or a cut
      end.whole = !answer.finishAtEnd().has_value();
      co_return end;
    }
  }
}

}  // namespace

asio::awaitable<RequestStart> readRequestStart(tcp::socket& publicSide, std::string& unread,
                                               std::chrono::milliseconds limit) {
  RequestStart start;
  MessageFraming request = MessageFraming::request();
  // Cancelled rather than closed at the deadline, so that the visitor still gets the 408 page.
  Deadline deadline(publicSide, limit, Deadline::OnExpiry::kCancel);
  for (;;) {
    Result<size_t> taken = request.feed(unread);
    if (!taken.ok()) {
      start.outcome = unread.size() >= kMaxFramingLine ? HeadOutcome::kTooLarge
                                                       : HeadOutcome::kRefused;
      start.refusal = taken.error().text;
      co_return start;
    }
    if (request.headDone()) {
      start.outcome = HeadOutcome::kComplete;
      start.bytes = unread.substr(0, taken.value());
      unread.erase(0, taken.value());
      unread.shrink_to_fit();  // a request may wait long for its data connection: keep it small
      start.framing.emplace(std::move(request));
      co_return start;
    }
    if (unread.empty()) {
      // No buffer is held for a connection that is idle between its requests.
      unread.shrink_to_fit();
      auto [waited] = co_await publicSide.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) {
        start.outcome = deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded;
        co_return start;
      }
    }
    const asio::error_code ec = co_await readMore(publicSide, unread);
    if (ec) {
      start.outcome = deadline.expired() ? HeadOutcome::kTimedOut : HeadOutcome::kEnded;
      co_return start;
    }
  }
}

asio::awaitable<ExchangeEnd> carryExchange(tcp::socket& publicSide, std::string& unread,
                                           tcp::socket dataSide, RequestStart start,
                                           std::string fromData) {
  auto x = std::make_shared<Exchange>(publicSide, unread, std::move(dataSide),
                                      std::move(*start.framing));
  ExchangeEnd result;
  auto [headError, headWritten] =
      co_await asio::async_write(x->dataSide, asio::buffer(start.bytes), kNoThrow);
  x->counts.toData += headWritten;
  if (headError) {
    closeQuietly(x->dataSide);
    co_return ExchangeEnd{false, x->counts};
  }
  asio::co_spawn(x->dataSide.get_executor(), carryRequestBody(x), asio::detached);
  AnswerEnd answer = co_await carryAnswer(*x, std::move(fromData));

  // The answer is over: the request must be too, or the connection cannot go on.
  if (x->requestEnd == RequestEnd::kRunning) {
    closeQuietly(x->dataSide);
    asio::error_code ignored;
    x->publicSide.cancel(ignored);
  }
  (void)co_await x->requestDone.async_receive(kNoThrow);  // the task touches the sockets no more
  if (answer.switched && x->requestEnd == RequestEnd::kWhole) {
    const RelayCounts raw = co_await relayStream(std::move(x->publicSide), std::move(x->dataSide),
                                                 std::move(unread), std::move(answer.rest));
    unread.clear();
    x->counts.toData += raw.toData;
    x->counts.toPublic += raw.toPublic;
    co_return ExchangeEnd{false, x->counts};
  }
  closeQuietly(x->dataSide);
  result.keepOpen = answer.whole && answer.keepAlive && x->requestEnd == RequestEnd::kWhole &&
                    x->request.requestHead().keepAlive;
  result.counts = x->counts;
  co_return result;
}
