// The HTTP/1.1 answer as HTTP/2 sends it, fed as a stream's pair feeds it: whole, dripped, and
// cut at every offset, with the same heads, body, trailers and end every way.
#include "http2/answer_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gateway;

namespace {

// Gathers what an AnswerReader reports over a whole run, so that runs with different cuts can be
// compared as one value. Heads and trailers are appended in the order they came, body bytes are
// joined, and the two flags stay set once any call has set them. How many pieces carried the
// answer is not recorded here.
struct Read {
  // An interim answer adds a head of its own before the final one: 100 then 204 gives two entries.
  std::vector<AnswerHeadFields> heads;
  std::string body;
  HeaderFields trailers;
  bool ended = false;
  bool failed = false;
};

// Feeds `answer` in pieces that start at `cuts`, then its end when `thenEnd`.
Read readIn(std::string_view answer, const std::vector<size_t>& cuts, bool toHead, bool thenEnd,
            bool upgradeAsked = false) {
  AnswerReader reader(toHead, upgradeAsked);
  Read read;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The answer's size closes the last piece; with no cuts it is the only end, and the answer goes
  // in whole.
  ends.push_back(answer.size());
  auto take = [&](const AnswerEvents& events) {
    read.heads.insert(read.heads.end(), events.heads.begin(), events.heads.end());
    read.body += events.body;
    read.trailers.insert(read.trailers.end(), events.trailers.begin(), events.trailers.end());
    read.ended = read.ended || events.ended;
  };
  for (const size_t to : ends) {
    // Fresh events for each feed: take() appends, so events kept from an earlier piece would be
    // counted twice.
    AnswerEvents events;
    if (reader.feed(answer.substr(from, to - from), events)) read.failed = true;
    take(events);
    from = to;
  }
  // The end of the connection is told apart from the last bytes. A body without length or chunks
  // ends well here, while a counted or chunked one still short of its end fails.
  if (thenEnd) {
    AnswerEvents events;
    if (reader.finishAtEnd(events)) read.failed = true;
    take(events);
  }
  return read;
}

// The first way is whole, the second one byte at a time, the rest a single cut at each inner
// offset. Size 3 gives {}, {1, 2}, {1} and {2}.
std::vector<std::vector<size_t>> everyWay(size_t size) {
  std::vector<std::vector<size_t>> ways = {{}};
  std::vector<size_t> drip;
  for (size_t at = 1; at < size; ++at) drip.push_back(at);
  ways.push_back(drip);
  for (size_t at = 1; at < size; ++at) ways.push_back({at});
  return ways;
}

TEST(AnswerReader, SameEventsHoweverTheAnswerIsCut) {
  struct Case {
    std::string_view name, answer;
    // With thenEnd false the reader is never told of an end, so a case that still expects ended
    // shows that the answer's own framing was enough.
    bool toHead, thenEnd;
    std::vector<AnswerHeadFields> heads;
    std::string_view body;
    HeaderFields trailers;
    bool ended, failed;
  };
  // Chunk sizes are hexadecimal: the chunk of size 10 carries the 16 bytes 0123456789abcdef. X-Hop
  // is dropped because Connection names it, and field names come out in lower case, as HTTP/2
  // requires. A HEAD's answer and a 304 keep their content-length though no body follows.
  const Case cases[] = {
      {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", false, false,
       {{200, {{"content-length", "5"}, {"x-a", "b"}}}}, "hello", {}, true, false},
      {"chunked with trailers, framing and connection fields dropped",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive, x-hop\r\n"
       "X-Hop: 1\r\nKeep-Alive: timeout=5\r\nServer: s\r\n\r\n"
       "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, false, {{200, {{"server", "s"}}}}, "abc0123456789abcdef", {{"x-trailer", "t"}},
       true, false},
      {"interim then final, bare LF lines",
       "HTTP/1.1 100 Continue\n\nHTTP/1.1 204 No Content\nDate: d\n\n", false, false,
       {{100, {}}, {204, {{"date", "d"}}}}, "", {}, true, false},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n",
       false, true, {{200, {{"content-type", "text/event-stream"}}}}, "data: 1\n\n", {}, true,
       false},
      {"a HEAD's answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true,
       false, {{200, {{"content-length", "99"}}}}, "", {}, true, false},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, false,
       {{304, {{"content-length", "9"}}}}, "", {}, true, false},
      {"counted and cut off", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, true,
       {{200, {{"content-length", "9"}}}}, "abc", {}, false, true},
      {"chunked and cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       false, true, {{200, {}}}, "ab", {}, false, true},
      {"no status line", "HTTP/2 200\r\n\r\n", false, false, {}, "", {}, false, true},
      {"a broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false, false, {{200, {}}}, "", {}, false, true},
  };
  for (const Case& c : cases) {
    for (const std::vector<size_t>& cuts : everyWay(c.answer.size())) {
      // Only a single cut needs its offset in the trace; the piece count already tells the whole
      // and the dripped run apart.
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(cuts.size() + 1) + " pieces" +
                   (cuts.size() == 1 ? " cut at " + std::to_string(cuts[0]) : ""));
      const Read read = readIn(c.answer, cuts, c.toHead, c.thenEnd);
      EXPECT_EQ(read.failed, c.failed);
      if (c.failed) continue;  // what came before the failure is not looked at
      EXPECT_EQ(read.heads, c.heads);
      EXPECT_EQ(read.body, c.body);
      EXPECT_EQ(read.trailers, c.trailers);
      EXPECT_EQ(read.ended, c.ended);
    }
  }
}

// After an extended CONNECT the 101 is HTTP/2's 200, and every byte after it the stream's own;
// a refusal stays an answer as any other.
TEST(AnswerReader, ASwitchAskedForIsA200AndRawBytesAfter) {
  // The bytes after the blank line hold a CRLF CRLF of their own, so a reader still looking for
  // heads or lines there would lose or change some. Of the head's fields only the subprotocol is
  // expected to remain.
  const std::string_view switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n"
      "\x81\x05hello\r\n\r\n";
  const std::string_view refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno";
  for (const std::vector<size_t>& cuts : everyWay(switched.size())) {
    const Read read = readIn(switched, cuts, false, true, true);
    EXPECT_FALSE(read.failed);
    // An assertion, because the next line indexes the first head.
    ASSERT_EQ(read.heads.size(), 1u);
    EXPECT_EQ(read.heads[0], (AnswerHeadFields{200, {{"sec-websocket-protocol", "chat"}}}));
    EXPECT_EQ(read.body, "\x81\x05hello\r\n\r\n");
    EXPECT_TRUE(read.ended);
  }
  // The switch was asked for here too, but the 403 keeps its status, and its two body bytes are
  // read by Content-Length.
  const Read read = readIn(refused, {}, false, false, true);
  ASSERT_EQ(read.heads.size(), 1u);
  EXPECT_EQ(read.heads[0].status, 403);
  EXPECT_EQ(read.body, "no");
}

TEST(AnswerReader, RefusesAHeadLinePastTheBound) {
  // The field line is 8 bytes of name and separator longer than kMaxAnswerLine and has no line
  // end, so the refusal must come while the line is still open, not once it is complete.
  const std::string line = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(kMaxAnswerLine, 'x');
  AnswerReader reader(false);
  AnswerEvents events;
  EXPECT_TRUE(reader.feed(line, events));
  // The status line was whole, but a head is reported only after its blank line.
  EXPECT_TRUE(events.heads.empty());
}

}  // namespace
