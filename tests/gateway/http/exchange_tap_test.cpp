// The exchange's tap: what it copies of each side, fed as a network feeds it (heads and bodies
// dripped in small writes), and that copying changes nothing of what is relayed, past the bound
// too, where the splice copy takes over.
#include "http/exchange_tap.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/net.h"
#include "common/no_throw.h"
#include "http/exchange.h"
#include "support/loopback.h"

namespace gateway {
namespace {

// Takes the bytes by value so that a detached run owns them, while the socket is only borrowed and
// must outlive the run. A failed write ends it quietly. The piece must be above zero or the loop
// never advances; with pieces of 3 the pauses stop after the first 192 bytes.
asio::awaitable<void> writeDripped(tcp::socket& socket, std::string bytes, size_t piece) {
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!co_await writeText(socket, bytes.substr(at, piece))) co_return;
    // A moment between the first pieces, so that the reader meets them one by one.
    if (at < 64 * piece) {
      gap.expires_after(std::chrono::microseconds(200));
      (void)co_await gap.async_wait(kNoThrow);
    }
  }
}

// The bytes repeat only every 251, since 7 and 251 share no factor, so lost or shifted bytes show
// up in a comparison. Sums past the range of a char wrap, which brings control bytes, carriage
// returns and line feeds into the bodies.
std::string pattern(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7 % 251);
  return text;
}

// The last chunk takes what is left: 102400 bytes in chunks of 777 give 131 chunks headed 309 and
// one of 613 bytes headed 265, in hex. An empty body gives the closing chunk alone.
std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    // Room for 16 hex digits, the line end and the terminating zero.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct Case {
  const char* name;
  std::string request;
  std::string answer;
  size_t drip;
};

struct Seen {
  std::string atLocal, atVisitor;
};

// Joins two loopback connections through carryExchange: visitorEnd to publicSide, and dataSide to
// localEnd. The helper coroutines hold references into this frame and to the case, so both must
// last while they run.
asio::awaitable<Seen> carry(const Case& c, ExchangeTap& tapSeen, size_t bound) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  tcp::acceptor visitors(executor, {asio::ip::address_v4::loopback(), 0});
  tcp::acceptor locals(executor, {asio::ip::address_v4::loopback(), 0});
  tcp::socket visitorEnd(executor), dataSide(executor);
  // Connecting before accepting works because the listening socket's backlog completes the
  // connection.
  co_await visitorEnd.async_connect(visitors.local_endpoint(), asio::use_awaitable);
  tcp::socket publicSide = co_await visitors.async_accept(asio::use_awaitable);
  co_await dataSide.async_connect(locals.local_endpoint(), asio::use_awaitable);
  tcp::socket localEnd = co_await locals.async_accept(asio::use_awaitable);
  auto visitor = std::make_shared<PublicConnection>(std::move(publicSide));

  Seen seen;
  asio::co_spawn(executor, writeDripped(visitorEnd, c.request, c.drip), asio::detached);
  auto local = [&]() -> asio::awaitable<void> {
    // The answer starts only once as many bytes as the request holds have arrived.
    seen.atLocal = co_await readExactly(localEnd, c.request.size());
    co_await writeDripped(localEnd, c.answer, c.drip);
  };
  asio::co_spawn(executor, local(), asio::detached);
  auto reader = [&]() -> asio::awaitable<void> {
    seen.atVisitor = co_await readExactly(visitorEnd, c.answer.size());
  };
  bool read = false;
  // Set however the reader ends, by an exception too, so that the wait below is released.
  asio::co_spawn(executor, reader(), [&](std::exception_ptr) { read = true; });

  RequestStart start = co_await readRequestStart(visitor->stream, visitor->unread,
                                                 std::chrono::seconds(5));
  EXPECT_EQ(start.outcome, HeadOutcome::kComplete);
  if (start.outcome != HeadOutcome::kComplete) co_return seen;
  // The request's limit is its head plus the bound. The answer's head is not known yet, so its
  // limit allows kMaxFramingLine for it.
  auto tap = std::make_shared<ExchangeTap>(start.headSize + bound, kMaxFramingLine + bound);
  ExchangeRules rules;
  rules.tap = tap;
  ExchangeEnd end = co_await carryExchange(visitor, std::move(dataSide), std::move(start), "",
                                           std::move(rules));
  EXPECT_TRUE(end.keepOpen);
  asio::steady_timer wait(executor);
  while (!read) {  // the visitor's last bytes may still be on their way
    wait.expires_after(std::chrono::milliseconds(1));
    (void)co_await wait.async_wait(kNoThrow);
  }
  tapSeen = *tap;
  co_return seen;
}

TEST(ExchangeTap, CopiesUpToItsBoundAndChangesNothingRelayed) {
  const size_t bound = 1000;
  const std::string small = pattern(300, 'a'), large = pattern(100 * 1024, 'b');
  const std::string huge = pattern(200 * 1024, 'c');  // past the answer's room for a head too
  const auto post = [](const std::string& body) {
    return "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const auto ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // The copies are of bytes as sent, so in the chunked case the size lines count towards the bound
  // as well.
  const Case cases[] = {
      {"no bodies", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok(""), 1},
      {"small bodies dripped", post(small), ok(small), 3},
      {"bodies at the bound", post(pattern(bound, 'd')), ok(pattern(bound, 'e')), 17},
      {"bodies past the bound", post(large), ok(huge), 1500},
      {"past the bound, dripped", post(large), ok(large), 99},
      {"chunked both ways",
       "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(large, 777),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(huge, 4096), 1000},
      {"an interim answer first", post(small),
       "HTTP/1.1 100 Continue\r\n\r\n" + ok(small), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context(1);
    // Placeholder limits: carry assigns the tap it used over this one.
    ExchangeTap tap(0, 0);
    const Seen seen = runToCompletion<Seen>(context, carry(c, tap, bound));
    // Compared inside EXPECT_TRUE so that a failure prints sizes, not hundreds of kilobytes.
    EXPECT_TRUE(seen.atLocal == c.request) << seen.atLocal.size() << " of " << c.request.size();
    EXPECT_TRUE(seen.atVisitor == c.answer) << seen.atVisitor.size() << " of " << c.answer.size();
    const size_t head = c.request.find("\r\n\r\n") + 4;
    // For the large post the head is 54 bytes, so 1054 of 102454 are kept; substr returns a
    // shorter request whole.
    EXPECT_TRUE(tap.request == c.request.substr(0, head + bound)) << tap.request.size();
    // The count goes on past the bound, where the copy stops.
    EXPECT_EQ(tap.requestSeen, c.request.size());
    EXPECT_TRUE(tap.answer == c.answer.substr(0, kMaxFramingLine + bound)) << tap.answer.size();
    EXPECT_EQ(tap.answerSeen, c.answer.size());
    ASSERT_TRUE(tap.firstAnswerByte && tap.lastAnswerByte);
    EXPECT_LE(*tap.firstAnswerByte, *tap.lastAnswerByte);
  }
}

}  // namespace
}  // namespace gateway
