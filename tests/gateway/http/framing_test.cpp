// Where requests and answers end, fed as the public side and the data side feed them: in pieces,
// keeping what was not taken for the next feed.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/carried_messages.h"

using namespace gateway;

namespace {

// Every way the tests hand an input over: whole, dripped a byte at a time, in small pieces, and
// cut once at every offset.
std::vector<Cuts> everyWay(size_t size) {
  std::vector<Cuts> ways = {{}};
  for (const size_t step : {1, 2, 7}) {
    Cuts cuts;
    for (size_t at = step; at < size; at += step) cuts.push_back(at);
    ways.push_back(std::move(cuts));
  }
  for (size_t at = 1; at < size; ++at) ways.push_back({at});
  return ways;
}

std::string describe(const Cuts& cuts) {
  if (cuts.empty()) return "whole";
  if (cuts.size() == 1) return "cut at " + std::to_string(cuts[0]);
  return "pieces of " + std::to_string(cuts[0]);
}

// Every refused framing is refused however the bytes arrive, and never yields a message first.
TEST(RequestFraming, RefusesAmbiguousFraming) {
  const std::string_view cases[] = {
      // Content-Length beside Transfer-Encoding, in either order
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
      "0\r\n\r\n",
      // repeated Content-Length that differ, or a list of them
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\nhello!",
      // lengths that are no plain decimal number
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      // Transfer-Encoding other than a final chunked, once
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
      "\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n",
      // invalid chunk sizes
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1ffffffffffffffff\r\nx\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n\r\n0\r\n\r\n",
      // Transfer-Encoding by the token rules: no blank but space and tab (here U+00A0 and a
      // vertical tab), no parameter, no byte outside a token
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\xc2\xa0\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \xc2\xa0" "chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\v\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip chunked\r\n\r\n0\r\n\r\n",
      // line feeds without their carriage return, as line ends or as the blank line
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\n",
      // obsolete line folding, also right after the request line
      "GET / HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n two\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\t5\r\n\r\nhello",
      "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
      // a bare carriage return, in a header or in the request line
      "GET / HTTP/1.1\r\nHost: a\rX: y\r\n\r\n",
      "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n",
      // two Host headers, naming two tunnels
      "GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n",
      // white space before the colon, a control byte in a value, no request line
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
      std::string_view("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 30),
      "HELLO\r\n\r\n",
      // a request line without its version, and a request behind it the parser would wait for
      "POST /a \r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string_view input : cases) {
    for (const Cuts& cuts : everyWay(input.size())) {
      SCOPED_TRACE(testing::Message() << describe(cuts) << ": " << input);
      const Carried carried = carryMessages(input, cuts, true);
      EXPECT_TRUE(carried.error.has_value());
      EXPECT_TRUE(carried.messages.empty());
    }
  }
}

// A request hidden in another's body stays part of that body: one message, never two.
TEST(RequestFraming, CarriesEachRequestWholeAndAlone) {
  struct Case {
    std::string_view input;
    std::vector<std::string_view> messages;
    std::string_view rest;
  };
  const std::string_view hidden = "GET /hidden HTTP/1.1\r\nHost: b\r\n\r\n";  // 33 bytes
  const std::string lengthBody =
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 33\r\n\r\n" + std::string(hidden);
  const std::string chunkBody = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "21\r\n" + std::string(hidden) + "\r\n0\r\n\r\n";
  const std::string samePair =
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc";
  const Case cases[] = {
      {lengthBody, {lengthBody}, ""},
      {chunkBody, {chunkBody}, ""},
      {samePair, {samePair}, ""},  // the same length twice is no ambiguity
      // pipelined: each request ends where its own framing says
      {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n",
       {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"}, ""},
      {"POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nokGET /2 HTTP/1.1\r\nHost: a\r\n",
       {"POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"},
       "GET /2 HTTP/1.1\r\nHost: a\r\n"},
      // chunk extensions and trailers belong to the body
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
        "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"},
       ""},
      // an empty chunked body, with or without a trailer
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nnext",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, "next"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\n",
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\n"}, ""},
      // a body may begin with white space or a lone carriage return
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n \tx\rGET /next HTTP/1.1\r\n",
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n \tx\r"},
       "GET /next HTTP/1.1\r\n"},
      // a request without a length has no body, whatever follows
      {"GET / HTTP/1.0\r\n\r\nbytes", {"GET / HTTP/1.0\r\n\r\n"}, "bytes"},
  };
  for (const Case& c : cases) {
    for (const Cuts& cuts : everyWay(c.input.size())) {
      SCOPED_TRACE(testing::Message() << describe(cuts) << ": " << c.input);
      const Carried carried = carryMessages(c.input, cuts, true);
      EXPECT_EQ(carried.error, std::nullopt);
      ASSERT_EQ(carried.messages.size(), c.messages.size());
      for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(carried.messages[i], c.messages[i]);
      EXPECT_EQ(carried.rest, c.rest);
    }
  }
}

// A head of 20 KB (a large cookie) and pipelined requests behind it, in pieces the size of real
// segments and dripped: the same messages however they arrive.
TEST(RequestFraming, CarriesALargeHeadInSegments) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: a\r\nCookie: c=" + std::string(20000, 'x') +
                            "\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string input = first + second;
  for (const size_t segment : {1, 536, 1448, 16384}) {
    SCOPED_TRACE(testing::Message() << "segments of " << segment);
    Cuts cuts;
    for (size_t at = segment; at < input.size(); at += segment) cuts.push_back(at);
    const Carried carried = carryMessages(input, cuts, true);
    EXPECT_EQ(carried.error, std::nullopt);
    ASSERT_EQ(carried.messages.size(), 2u);
    EXPECT_EQ(carried.messages[0], first);
    EXPECT_EQ(carried.messages[1], second);
  }
}

TEST(RequestFraming, HeadTellsRoutingAndWhatTheConnectionMayDoNext) {
  struct Case {
    std::string_view input;
    std::string method, target;
    std::optional<std::string> host;
    std::optional<uint64_t> contentLength;
    bool keepAlive, isHead, isConnect, upgrade;
  };
  const Case cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: demo.localhost:8080\r\n\r\n", "GET", "/a?b",
       "demo.localhost:8080", std::nullopt, true, false, false, false},
      // the Host header's name in any case, its value without the blanks around it
      {"GET / HTTP/1.1\r\nuser-agent: x\r\nhOsT:\tdemo.localhost \r\n\r\n", "GET", "/",
       "demo.localhost", std::nullopt, true, false, false, false},
      {"GET / HTTP/1.1\r\nX-Host: a.localhost\r\n\r\n", "GET", "/", std::nullopt, std::nullopt,
       true, false, false, false},
      {"GET /Host:a.localhost HTTP/1.1\r\n\r\n", "GET", "/Host:a.localhost", std::nullopt,
       std::nullopt, true, false, false, false},  // the request line is no header
      {"POST /a?b=c HTTP/1.1\r\nHost: a\r\ncontent-length:  12 \r\n\r\n", "POST", "/a?b=c", "a",
       12, true, false, false, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", std::nullopt, std::nullopt,
       false, false, false, false},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", "GET", "/", "a", std::nullopt, false, false, false, false},
      {"GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "a",
       std::nullopt, true, false, false, false},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "GET",
       "/ws", "a", std::nullopt, true, false, false, true},
      // a switch is asked for by both headers together, in any case
      {"GET /ws HTTP/1.1\r\nHost: a\r\nconnection: keep-alive, UPGRADE\r\nupgrade: x\r\n\r\n",
       "GET", "/ws", "a", std::nullopt, true, false, false, true},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", "GET", "/ws", "a",
       std::nullopt, true, false, false, false},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\n\r\n", "GET", "/ws", "a",
       std::nullopt, true, false, false, false},
      {"HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD", "/x", "a", std::nullopt, true, true, false, false},
      {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", "CONNECT", "a:443", "a:443", std::nullopt,
       true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    MessageFraming framing = MessageFraming::request();
    Result<size_t> taken = framing.feed(c.input);
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    ASSERT_TRUE(framing.headDone());
    const RequestHead& head = framing.requestHead();
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.host, c.host);
    EXPECT_EQ(head.contentLength, c.contentLength);
    EXPECT_EQ(head.keepAlive, c.keepAlive);
    EXPECT_EQ(head.isHead, c.isHead);
    EXPECT_EQ(head.isConnect, c.isConnect);
    EXPECT_EQ(head.upgrade, c.upgrade);
  }
}

// An absolute-form target names the host the request is for, in place of the Host header, which
// must name the same one: a head whose two hosts disagree says so, and keeps the Host it sent.
TEST(RequestFraming, AnAbsoluteTargetNamesTheHost) {
  struct Case {
    std::string_view input;
    std::optional<std::string> host;
    bool disagrees;
  };
  const Case cases[] = {
      {"GET http://demo.localhost/x HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", "demo.localhost",
       false},
      {"GET http://Demo.localhost:80/x HTTP/1.1\r\nHost: demo.LOCALHOST\r\n\r\n",
       "Demo.localhost:80", false},
      {"GET http://demo.localhost/x HTTP/1.1\r\n\r\n", "demo.localhost", false},  // no Host
      {"GET http://demo.localhost/x HTTP/1.0\r\n\r\n", "demo.localhost", false},
      {"GET http://other.localhost/x HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", "demo.localhost",
       true},
      {"GET http://demo.localhost:8080/ HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", "demo.localhost",
       true},
      {"GET http://demo.localhost/ HTTP/1.1\r\nHost:\r\n\r\n", "", true},  // an empty Host
      // other forms leave the Host header as it came
      {"GET /x HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", "demo.localhost", false},
      {"OPTIONS * HTTP/1.1\r\nHost: demo.localhost\r\n\r\n", "demo.localhost", false},
      {"CONNECT a.localhost:443 HTTP/1.1\r\nHost: b.localhost\r\n\r\n", "b.localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    MessageFraming framing = MessageFraming::request();
    Result<size_t> taken = framing.feed(c.input);
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    ASSERT_TRUE(framing.headDone());
    EXPECT_EQ(framing.requestHead().host, c.host);
    EXPECT_EQ(framing.requestHead().hostDisagrees, c.disagrees);
  }
}

TEST(RequestFraming, CutOffBodyIsAnErrorAtTheEnd) {
  MessageFraming framing = MessageFraming::request();
  Result<size_t> taken = framing.feed("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), 41u);  // all of it: the body is passed on as it comes
  EXPECT_FALSE(framing.done());
  EXPECT_TRUE(framing.finishAtEnd().has_value());
}

TEST(RequestFraming, RefusesAHeadOrChunkLineThatNeverEnds) {
  const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kMaxFramingLine, 'a');
  const std::string chunk = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                            std::string(kMaxFramingLine, 'a');
  for (const std::string& input : {head, chunk}) {
    SCOPED_TRACE(input.substr(0, 60));
    Cuts cuts;
    for (size_t at = 4096; at < input.size(); at += 4096) cuts.push_back(at);
    const Carried carried = carryMessages(input, cuts, true);
    EXPECT_TRUE(carried.error.has_value());
  }
}

// Where an answer ends: by its length, its last chunk, its head alone, or the end of the data side.
TEST(AnswerFraming, EndsByItsOwnFraming) {
  struct Case {
    std::string_view input;
    AnswerTo answerTo;
    std::vector<std::string_view> messages;
    std::string_view rest;
    int status;  // of the last message, or of the unfinished one
    bool keepAlive;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1", AnswerTo::kOther,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "HTTP/1.1", 200, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n", AnswerTo::kOther,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n"}, "",
       200, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", AnswerTo::kHead,
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, "", 200, true},
      {"HTTP/1.1 204 No Content\r\n\r\nnext", AnswerTo::kOther, {"HTTP/1.1 204 No Content\r\n\r\n"}, "next",
       204, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", AnswerTo::kOther,
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}, "", 304, true},
      // interim answers come before the final one, each a message of its own
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", AnswerTo::kOther,
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}, "",
       201, true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81", AnswerTo::kOther,
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
       "\x81", 101, true},
      {"HTTP/1.1 200 Connection established\r\n\r\nraw", AnswerTo::kConnect,
       {"HTTP/1.1 200 Connection established\r\n\r\n"}, "raw", 200, true},
      // a refused CONNECT is framed like any other answer, its body too
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1",
       AnswerTo::kConnect,
       {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nhello"},
       "HTTP/1.1", 407, true},
      // a body may hold anything a head may not: a lone carriage return, a line that starts blank
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n\ra\n b\rHTTP", AnswerTo::kOther,
       {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n\ra\n b\r"}, "HTTP", 200, true},
      {"HTTP/1.1 200 OK\r\n\r\n\r\n \rx", AnswerTo::kOther, {},
       "HTTP/1.1 200 OK\r\n\r\n\r\n \rx", 200, false},
      // no length: runs to the end of the data side, and the connection with it
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", AnswerTo::kOther, {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", 200, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", AnswerTo::kOther,
       {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "", 200, false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", AnswerTo::kOther,
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}, "", 200, false},
  };
  for (const Case& c : cases) {
    for (const Cuts& cuts : everyWay(c.input.size())) {
      SCOPED_TRACE(testing::Message() << describe(cuts) << ": " << c.input);
      const Carried carried = carryMessages(c.input, cuts, false, c.answerTo);
      EXPECT_EQ(carried.error, std::nullopt);
      ASSERT_EQ(carried.messages.size(), c.messages.size());
      for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(carried.messages[i], c.messages[i]);
      EXPECT_EQ(carried.rest, c.rest);
    }
    // The head of the last (or unfinished) answer, fed whole after the ones before it.
    MessageFraming framing = MessageFraming::answer(c.answerTo);
    std::string_view input = c.input;
    for (size_t i = 0; i + 1 < c.messages.size(); ++i) input.remove_prefix(c.messages[i].size());
    Result<size_t> taken = framing.feed(input);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(framing.answerHead().status, c.status);
    EXPECT_EQ(framing.answerHead().keepAlive, c.keepAlive);
    EXPECT_FALSE(framing.finishAtEnd().has_value());
    EXPECT_TRUE(framing.done());
  }
}

// An answer head that parsers would read differently is refused however it arrives, as a request's is.
TEST(AnswerFraming, RefusesAmbiguousHeads) {
  for (const std::string_view input : {
           "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n",
           "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 0\r\n\r\n",
           "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
           "HTTP/1.1 200 OK\r\nContent-Length: 0\n\r\n",
       }) {
    for (const Cuts& cuts : everyWay(input.size())) {
      SCOPED_TRACE(testing::Message() << describe(cuts) << ": " << input);
      const Carried carried = carryMessages(input, cuts, false);
      EXPECT_TRUE(carried.error.has_value());
      EXPECT_TRUE(carried.messages.empty());
    }
  }
}

TEST(AnswerFraming, CutOffAnswerIsAnErrorAtTheEnd) {
  for (const std::string_view input :
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "HTTP/1.1 200 O",
        ""}) {  // a data side that ends before its first byte
    SCOPED_TRACE(input);
    MessageFraming framing = MessageFraming::answer();
    ASSERT_TRUE(framing.feed(input).ok());
    EXPECT_TRUE(framing.finishAtEnd().has_value());
  }
}

}  // namespace
