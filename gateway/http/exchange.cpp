#include "http/exchange.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/net.h"
#include "common/no_throw.h"
#include "common/stream_copy.h"
#include "http/exchange_tap.h"
#include "stream/read_more.h"
#include "limits/idle_watch.h"
#include "limits/send_watch.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

// How long the client may take, past the round trip, to pass on what its local connection had
// done before the request came: a read, a write and a close on its own machine.
constexpr std::chrono::milliseconds kClientTurn{10};

enum class RequestEnd { kRunning, kWhole, kFailed };

struct Exchange {  // shared by the exchange and its request-side task
  Exchange(std::shared_ptr<PublicConnection> v, tcp::socket d, MessageFraming r,
           std::chrono::milliseconds idle, std::shared_ptr<ExchangeTap> t)
      : visitor(std::move(v)),
        publicSide(visitor->stream),
        unread(visitor->unread),
        dataSide(std::move(d)),
        request(std::move(r)),
        bodyIdle(idle),
        tap(std::move(t)),
        requestEnded(dataSide.get_executor(), asio::steady_timer::time_point::max()) {}
  std::shared_ptr<PublicConnection> visitor;  // kept alive here, closed by its owner
  VisitorStream& publicSide;
  std::string& unread;
  tcp::socket dataSide;
  MessageFraming request;
  std::chrono::milliseconds bodyIdle;
  std::shared_ptr<ExchangeTap> tap;  // null: nothing is copied
  bool bodyStalled = false;
  bool answerStalled = false;
  RelayCounts counts;
  RequestEnd requestEnd = RequestEnd::kRunning;  // the task has ended once it is not kRunning
  asio::steady_timer requestEnded;  // cancelled when the task ends, for whoever waits for it
  asio::error_code dataEnded;  // how the data side ended, once a read saw it
};

enum class Side { kRequest, kAnswer };

size_t tapWants(const ExchangeTap* tap, Side side) {
  if (!tap) return 0;
  return side == Side::kRequest ? tap->requestWanted() : tap->answerWanted();
}

void tapCopy(ExchangeTap* tap, Side side, std::string_view bytes) {
  if (!tap) return;
  if (side == Side::kRequest) tap->copyRequest(bytes);
  else tap->copyAnswer(bytes);
}

asio::awaitable<Transfer> writeTo(tcp::socket& to, std::string_view bytes) {
  auto [ec, written] = co_await asio::async_write(to, asio::buffer(bytes), kNoThrow);
  co_return Transfer(ec, written);
}
asio::awaitable<Transfer> writeTo(VisitorStream& to, std::string_view bytes) {
  Transfer t = co_await to.writeAll(asio::buffer(bytes));
  co_return t;
}

// Passes a counted body (`left` bytes) from one side to the other as it comes, without the
// parser: through the splice copy where the system has one. While the tap keeps bytes of this
// side they pass through memory, so that it can copy them as they go; the rest takes the splice
// copy untouched. False when a side failed or the source ended first.
template <typename From, typename To>
asio::awaitable<bool> passCountedBody(From& from, To& to, uint64_t left, uint64_t& counted,
                                      ExchangeTap* tap, Side side) {
  std::string chunk;
  while (left > 0 && tapWants(tap, side) > 0) {
    const size_t most = static_cast<size_t>(std::min<uint64_t>(left, kReadChunk));
    const asio::error_code readError = co_await readMore(from, chunk, most);
    auto [writeError, written] = co_await writeTo(to, chunk);
    counted += written;
    left -= written;
    tapCopy(tap, side, std::string_view(chunk).substr(0, written));
    chunk.clear();
    if (readError || writeError) co_return false;
  }
  if (left == 0) co_return true;
  const uint64_t before = counted;
  const CopyEnd copied = co_await copyStream(from, to, counted, left);  // counts as it goes
  if (tap && side == Side::kRequest) tap->countRequest(counted - before);
  if (tap && side == Side::kAnswer) tap->countAnswer(counted - before);
  co_return !copied.error && counted - before == left;
}

// Passes the rest of the request's body on, as it comes; stops reading at its end, so the next
// request waits on the public side (in `unread`, or not yet read) until this answer is back.
asio::awaitable<void> carryRequestBody(std::shared_ptr<Exchange> x) {
  bool failed = false;
  std::optional<IdleWatch> idle;  // a body that stops moving ends the exchange, as a cut would
  if (!x->request.done()) {
    idle.emplace(x->dataSide.get_executor(), x->bodyIdle, [x = x.get()] { return x->counts.toData; },
                 [x = x.get()] {
                   x->bodyStalled = true;
                   resetConnection(x->dataSide);
                   x->requestEnded.cancel();  // an exchange whose answer is over waits no more
                 });
  }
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
        tapCopy(x->tap.get(), Side::kRequest, std::string_view(x->unread).substr(0, written));
        x->unread.erase(0, taken.value());
        if (ec) {
          failed = true;
          break;
        }
        continue;
      }
    }
    if (const std::optional<uint64_t> left = x->request.bodyLeft(); left && x->unread.empty()) {
      const bool passed = co_await passCountedBody(x->publicSide, x->dataSide, *left,
                                                   x->counts.toData, x->tap.get(), Side::kRequest);
      if (!passed) {
        failed = true;
        break;
      }
      x->request.bodyPassed();
      continue;
    }
    // Also the public side's end: it cuts off a body that is still owed.
    const asio::error_code ec = co_await readMore(x->publicSide, x->unread, kReadChunk);
    if (ec) {
      failed = true;
      break;
    }
  }
  x->requestEnd = failed ? RequestEnd::kFailed : RequestEnd::kWhole;
  x->requestEnded.cancel();
  // A broken or cut-off request can get no answer that makes sense: a reset of the data side
  // ends the exchange, and the stream at the client with its local connection, at once (an end
  // would leave the client waiting for the local server's answer to half a request).
  if (failed) resetConnection(x->dataSide);
}

// Passes everything else from the data side to the public side, until either fails or ends.
asio::awaitable<void> copyToEnd(Exchange& x, std::string& pending) {
  for (;;) {
    const asio::error_code readError = co_await readMore(x.dataSide, pending, kReadChunk);
    auto [writeError, written] = co_await x.publicSide.writeAll(asio::buffer(pending));
    x.counts.toPublic += written;
    tapCopy(x.tap.get(), Side::kAnswer, std::string_view(pending).substr(0, written));
    pending.clear();
    if (readError || writeError) co_return;
  }
}

struct AnswerEnd {
  bool whole = false;       // the answer ended by its own framing, or by a close it was meant to
  bool keepAlive = false;
  bool switched = false;    // the connection now carries another protocol
  int status = 0;           // of the last answer head read
  std::string rest;         // bytes from the data side after the answer's end (none from a sound one)
};

// Passes the answer back: interim answers, then the final one, as far as their framing goes.
asio::awaitable<AnswerEnd> carryAnswer(Exchange& x, std::string pending) {
  const RequestHead& asked = x.request.requestHead();
  const AnswerTo answerTo = asked.isHead      ? AnswerTo::kHead
                            : asked.isConnect ? AnswerTo::kConnect
                                              : AnswerTo::kOther;
  MessageFraming answer = MessageFraming::answer(answerTo);
  AnswerEnd end;
  for (;;) {
    bool tookSome = false;
    if (!pending.empty()) {
      Result<size_t> taken = answer.feed(pending);
      if (answer.headDone()) end.status = answer.answerHead().status;
      // An answer whose framing cannot be followed still reaches the visitor, up to the end of
      // the data side, but nothing can follow it on this connection.
      const size_t n = taken.ok() ? taken.value() : pending.size();
      auto [writeError, written] =
          co_await x.publicSide.writeAll(asio::buffer(pending.data(), n));
      x.counts.toPublic += written;
      tapCopy(x.tap.get(), Side::kAnswer, std::string_view(pending).substr(0, written));
      pending.erase(0, n);
      if (writeError) co_return end;
      if (!taken.ok()) {
        co_await copyToEnd(x, pending);
        co_return end;
      }
      tookSome = n > 0;
    }
    if (const std::optional<uint64_t> left = answer.bodyLeft(); left && pending.empty()) {
      const bool passed = co_await passCountedBody(x.dataSide, x.publicSide, *left,
                                                   x.counts.toPublic, x.tap.get(), Side::kAnswer);
      if (!passed) co_return end;  // cut off, or a side failed
      answer.bodyPassed();
    }
    if (answer.done()) {
      const int status = answer.answerHead().status;
      if ((status == 101 && asked.upgrade) || (asked.isConnect && status / 100 == 2)) {
        end.whole = end.switched = true;
        end.rest = std::move(pending);
        co_return end;
      }
      // A switch nobody asked for: what follows is no HTTP the visitor expects, so the
      // connection ends here, with nothing more relayed.
      if (status == 101) co_return end;
      if (status / 100 != 1) {
        end.whole = true;
        end.keepAlive = answer.answerHead().keepAlive;
        end.rest = std::move(pending);
        co_return end;
      }
      answer = MessageFraming::answer(answerTo);  // that was an interim answer: the final follows
      continue;
    }
    if (tookSome) continue;
    // A data side that already ended is not read again: a second read after a reset can wait.
    asio::error_code ec = x.dataEnded;
    if (!ec) ec = co_await readMore(x.dataSide, pending, kReadChunk);
    if (ec) {  // the data side ended: the end of an answer without a length, or a cut
      end.whole = !answer.finishAtEnd().has_value();
      co_return end;
    }
  }
}

// Reads the answer's first line (or what there is, at most one chunk past it) into `pending`
// without passing anything on. The error that ended the data side, if it did.
asio::awaitable<asio::error_code> readStatusLine(tcp::socket& dataSide, std::string& pending) {
  size_t looked = 0;  // each byte is looked at once, however the line is dripped
  while (pending.find('\n', looked) == std::string::npos && pending.size() < kReadChunk) {
    looked = pending.size();
    if (const asio::error_code ec = co_await readMore(dataSide, pending, kReadChunk)) co_return ec;
  }
  co_return asio::error_code();
}

// The status of a first line "HTTP/1.x NNN ..." when `pending` holds that much of it; else 0.
int statusOfFirstLine(std::string_view pending) {
  constexpr std::string_view kVersion = "HTTP/1.";
  if (pending.size() < kVersion.size() + 6 || pending.substr(0, kVersion.size()) != kVersion)
    return 0;
  const std::string_view code = pending.substr(kVersion.size() + 1, 5);  // " NNN "
  if (code[0] != ' ' || code[4] != ' ') return 0;
  int status = 0;
  for (const char c : code.substr(1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// The longest an answer's first byte, or the end, can take after a request and still have been
// on its way before the request reached the client: the data connection's round trip as the
// system measures it, with four times its variation (as its retransmission timer allows), and
// the client's turn.
Clock::duration atOnceBound(tcp::socket& dataSide) {
  tcp_info info{};
  socklen_t size = sizeof info;
  std::chrono::microseconds trip{0};
  if (::getsockopt(dataSide.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
    trip = std::chrono::microseconds(info.tcpi_rtt + 4 * info.tcpi_rttvar);
  return trip + kClientTurn;
}

// Reads as much of the answer as its first line and looks at it, passing nothing on. `sent`:
// when the request's last byte was written.
asio::awaitable<FirstLook> lookFirst(Exchange& x, std::string& pending, Clock::time_point sent) {
  FirstLook look;
  look.method = x.request.requestHead().method;
  asio::error_code ended = co_await readMore(x.dataSide, pending, kReadChunk);
  look.atOnce = Clock::now() - sent <= atOnceBound(x.dataSide);
  if (!ended) ended = co_await readStatusLine(x.dataSide, pending);
  x.dataEnded = ended;
  look.endedUnanswered = ended && pending.empty();
  look.status = statusOfFirstLine(pending);
  co_return look;
}

}  // namespace

asio::awaitable<ExchangeEnd> carryExchange(std::shared_ptr<PublicConnection> visitor,
                                           tcp::socket dataSide, RequestStart start,
                                           std::string fromData, ExchangeRules rules) {
  auto x = std::make_shared<Exchange>(std::move(visitor), std::move(dataSide),
                                      std::move(*start.framing), rules.bodyIdle, rules.tap);
  // A visitor that takes nothing of what waits for it would hold the data connection, the
  // local server's worker and the answer's buffers for as long as its zero window lasts. Its
  // end ends the exchange: the data side's reset ends the stream at the client, and the
  // cancelled operations on the visitor's side let go of it.
  SendWatch answerWatch(
      x->publicSide.socket(), rules.answerIdle,
      [x = x.get()] { return x->counts.toPublic + x->publicSide.secureBytesSent(); },
      [x = x.get()] {
        x->answerStalled = true;
        resetConnection(x->dataSide);
        asio::error_code ignored;
        x->publicSide.socket().cancel(ignored);
      });
  ExchangeEnd result;
  const Clock::time_point sending = Clock::now();
  auto [headError, headWritten] =
      co_await asio::async_write(x->dataSide, asio::buffer(start.bytes), kNoThrow);
  x->counts.toData += headWritten;
  if (rules.sendAgain && x->request.done() && fromData.empty()) {
    FirstLook look;
    look.method = x->request.requestHead().method;
    look.sendFailed = static_cast<bool>(headError);
    // (g++ 12 miscompiles co_await inside a conditional expression.)
    if (headError) look.atOnce = Clock::now() - sending <= atOnceBound(x->dataSide);
    else look = co_await lookFirst(*x, fromData, Clock::now());
    if (!x->answerStalled && rules.sendAgain(look)) {  // a stalled visitor gets no second try
      closeQuietly(x->dataSide);
      start.framing.emplace(std::move(x->request));
      result.retry.emplace(std::move(start));
      co_return result;
    }
  }
  if (!headError) {
    // Copied only now: a request sent again on a new stream is copied there, once.
    tapCopy(x->tap.get(), Side::kRequest, std::string_view(start.bytes).substr(0, headWritten));
    asio::co_spawn(x->dataSide.get_executor(), carryRequestBody(x), asio::detached);
    AnswerEnd answer = co_await carryAnswer(*x, std::move(fromData));
    result.answerStatus = answer.status;
    // A local server may answer before it has read the whole body (a refusal, a redirect), and
    // the visitor sends the rest anyway, its next request behind it. The body goes on to the
    // data side to its own end, so that the connection can carry that next request; one that
    // stops moving ends within -body-idle, as any body does, and one the data side no longer
    // takes ends the connection, as before.
    while (x->requestEnd == RequestEnd::kRunning && answer.whole && answer.keepAlive &&
           x->request.requestHead().keepAlive && !x->answerStalled && !x->bodyStalled)
      (void)co_await x->requestEnded.async_wait(kNoThrow);
    // A request still running when its answer is over keeps the connection from going on; its
    // task ends when the data side closes here or the visitor's socket is closed by its owner.
    const RequestEnd request = x->requestEnd;
    result.requestCut = request == RequestEnd::kFailed;
    result.counts = x->counts;
    if (answer.switched && request == RequestEnd::kWhole && !x->answerStalled) {
      result.switchedData.emplace(std::move(x->dataSide));
      result.switchedRest = std::move(answer.rest);
      co_return result;
    }
    result.keepOpen = answer.whole && answer.keepAlive && request == RequestEnd::kWhole &&
                      x->request.requestHead().keepAlive && !x->answerStalled;
    if (rules.keepDataSide && result.keepOpen && answer.rest.empty()) {
      result.keptData.emplace(std::move(x->dataSide));  // the request's task has ended
      co_return result;
    }
  }
  closeQuietly(x->dataSide);  // which ends the stream at the client
  result.counts = x->counts;
  result.bodyStalled = x->bodyStalled;
  result.answerStalled = x->answerStalled;
  co_return result;
}

}  // namespace gateway
