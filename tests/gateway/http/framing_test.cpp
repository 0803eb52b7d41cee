// Where requests and answers end, fed as the public side and the data side feed them: in pieces,
// keeping what was not taken for the next feed.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <vector>

using namespace gateway;

namespace {

struct Carried {
  std::vector<std::string> messages;  // each exactly as it came, head and body
  std::optional<std::string> error;
  std::string rest;  // bytes not (yet) part of a complete message
};

// Cuts `input` into messages of one kind, handing it over `step` bytes at a time.
Carried carry(std::string_view input, size_t step, bool requests, bool noBody = false) {
  auto fresh = [&] { return requests ? MessageFraming::request() : MessageFraming::answer(noBody); };
  Carried out;
  MessageFraming framing = fresh();
  std::string pending, current;
  size_t given = 0;
  for (;;) {
    const bool more = given < input.size();
    if (more) {
      pending.append(input.substr(given, step));
      given += step;
    }
    Result<size_t> taken = framing.feed(pending);
    if (!taken.ok()) {
      out.error = taken.error().text;
      return out;
    }
    current.append(pending, 0, taken.value());
    pending.erase(0, taken.value());
    if (framing.done()) {
      out.messages.push_back(std::move(current));
      current.clear();
      framing = fresh();
      continue;
    }
    if (!more) break;
  }
  out.rest = current + pending;
  return out;
}

const std::vector<size_t> kSteps = {1, 2, 7, 1 << 20};  // byte by byte up to all at once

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
  };
  for (const std::string_view input : cases) {
    for (const size_t step : kSteps) {
      SCOPED_TRACE(testing::Message() << "step " << step << ": " << input);
      const Carried carried = carry(input, step, true);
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
      // a body may begin with white space or a lone carriage return
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n \tx\rGET /next HTTP/1.1\r\n",
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n \tx\r"},
       "GET /next HTTP/1.1\r\n"},
      // a request without a length has no body, whatever follows
      {"GET / HTTP/1.0\r\n\r\nbytes", {"GET / HTTP/1.0\r\n\r\n"}, "bytes"},
  };
  for (const Case& c : cases) {
    for (const size_t step : kSteps) {
      SCOPED_TRACE(testing::Message() << "step " << step << ": " << c.input);
      const Carried carried = carry(c.input, step, true);
      EXPECT_EQ(carried.error, std::nullopt);
      ASSERT_EQ(carried.messages.size(), c.messages.size());
      for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(carried.messages[i], c.messages[i]);
      EXPECT_EQ(carried.rest, c.rest);
    }
  }
}

TEST(RequestFraming, HeadTellsRoutingAndWhatTheConnectionMayDoNext) {
  struct Case {
    std::string_view input;
    std::string method, target;
    std::optional<std::string> host;
    std::optional<uint64_t> contentLength;
    bool keepAlive, isHead, isConnect;
  };
  const Case cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: demo.localhost:8080\r\n\r\n", "GET", "/a?b",
       "demo.localhost:8080", std::nullopt, true, false, false},
      // the Host header's name in any case, its value without the blanks around it
      {"GET / HTTP/1.1\r\nuser-agent: x\r\nhOsT:\tdemo.localhost \r\n\r\n", "GET", "/",
       "demo.localhost", std::nullopt, true, false, false},
      {"GET / HTTP/1.1\r\nX-Host: a.localhost\r\n\r\n", "GET", "/", std::nullopt, std::nullopt,
       true, false, false},
      {"GET /Host:a.localhost HTTP/1.1\r\n\r\n", "GET", "/Host:a.localhost", std::nullopt,
       std::nullopt, true, false, false},  // the request line is no header
      {"POST /a?b=c HTTP/1.1\r\nHost: a\r\ncontent-length:  12 \r\n\r\n", "POST", "/a?b=c", "a",
       12, true, false, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", std::nullopt, std::nullopt,
       false, false, false},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", "GET", "/", "a", std::nullopt, false, false, false},
      {"GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "a",
       std::nullopt, true, false, false},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "GET",
       "/ws", "a", std::nullopt, true, false, false},
      {"HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD", "/x", "a", std::nullopt, true, true, false},
      {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", "CONNECT", "a:443", "a:443", std::nullopt,
       true, false, true},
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
    const Carried carried = carry(input, 4096, true);
    EXPECT_TRUE(carried.error.has_value());
  }
}

// Where an answer ends: by its length, its last chunk, its head alone, or the end of the data side.
TEST(AnswerFraming, EndsByItsOwnFraming) {
  struct Case {
    std::string_view input;
    bool noBody;  // the answer to HEAD or CONNECT
    std::vector<std::string_view> messages;
    std::string_view rest;
    int status;  // of the last message, or of the unfinished one
    bool keepAlive;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1", false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "HTTP/1.1", 200, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n", false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\n"}, "",
       200, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true,
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, "", 200, true},
      {"HTTP/1.1 204 No Content\r\n\r\nnext", false, {"HTTP/1.1 204 No Content\r\n\r\n"}, "next",
       204, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}, "", 304, true},
      // interim answers come before the final one, each a message of its own
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false,
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}, "",
       201, true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81", false,
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
       "\x81", 101, true},
      {"HTTP/1.1 200 Connection established\r\n\r\nraw", true,
       {"HTTP/1.1 200 Connection established\r\n\r\n"}, "raw", 200, true},
      // no length: runs to the end of the data side, and the connection with it
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", false, {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", 200, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "", 200, false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false,
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}, "", 200, false},
  };
  for (const Case& c : cases) {
    for (const size_t step : kSteps) {
      SCOPED_TRACE(testing::Message() << "step " << step << ": " << c.input);
      const Carried carried = carry(c.input, step, false, c.noBody);
      EXPECT_EQ(carried.error, std::nullopt);
      ASSERT_EQ(carried.messages.size(), c.messages.size());
      for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(carried.messages[i], c.messages[i]);
      EXPECT_EQ(carried.rest, c.rest);
    }
    // The head of the last (or unfinished) answer, fed whole after the ones before it.
    MessageFraming framing = MessageFraming::answer(c.noBody);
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

TEST(AnswerFraming, CutOffAnswerIsAnErrorAtTheEnd) {
  for (const std::string_view input :
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "HTTP/1.1 200 O",
        ""}) {  // a data side that ends before its first byte
    SCOPED_TRACE(input);
    MessageFraming framing = MessageFraming::answer(false);
    ASSERT_TRUE(framing.feed(input).ok());
    EXPECT_TRUE(framing.finishAtEnd().has_value());
  }
}

}  // namespace
