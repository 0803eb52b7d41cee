// An HTTP/2 request's fields as the HTTP/1.1 head a tunnel gets.
#include "http2/request_head.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

// Turns each HTTP/2 request into HTTP/1.1 head text and compares it byte for byte, so the order of
// the fields counts as well as their values. A request that cannot be written as one unambiguous
// head is expected to be refused.
TEST(Http1Request, PseudoFieldsBecomeTheRequestLineAndHost) {
  struct Case {
    std::string_view name;
    Http2RequestHead request;
    // Matters when no length is given: a PUT then goes chunked, while an extended CONNECT with a
    // body stays unchunked, its bytes being raw.
    bool bodyFollows;
    std::optional<std::string_view> head;  // none: refused
    bool chunked = false;
  };
  // The request's values are method, scheme, authority, path, fields and, for an extended CONNECT,
  // the protocol. Cookies a=1 and "b=2; c=3" become one line joined by "; ", written after x.
  const Case cases[] = {
      {"a GET", {"GET", "https", "a.example:8443", "/x?q=1", {{"accept", "*/*"}}}, false,
       "GET /x?q=1 HTTP/1.1\r\nhost: a.example:8443\r\naccept: */*\r\n\r\n"},
      {"cookies joined in one field, where the first one stood",
       {"GET", "https", "a", "/", {{"cookie", "a=1"}, {"x", "y"}, {"cookie", "b=2; c=3"}}},
       false, "GET / HTTP/1.1\r\nhost: a\r\nx: y\r\ncookie: a=1; b=2; c=3\r\n\r\n"},
      {"a body of known length keeps its Content-Length",
       {"POST", "https", "a", "/up", {{"content-length", "5"}}}, true,
       "POST /up HTTP/1.1\r\nhost: a\r\ncontent-length: 5\r\n\r\n"},
      {"a body of unknown length goes chunked", {"PUT", "https", "a", "/up", {}}, true,
       "PUT /up HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n", true},
      {"te: trailers is named in Connection", {"GET", "https", "a", "/", {{"te", "trailers"}}},
       false, "GET / HTTP/1.1\r\nhost: a\r\nte: trailers\r\nconnection: te\r\n\r\n"},
      {"Host alone stands for :authority", {"GET", "https", "", "/", {{"host", "h"}}}, false,
       "GET / HTTP/1.1\r\nhost: h\r\n\r\n"},
      {"Host that agrees is not repeated", {"GET", "https", "h", "/", {{"host", "h"}}}, false,
       "GET / HTTP/1.1\r\nhost: h\r\n\r\n"},
      {"Host that disagrees", {"GET", "https", "a", "/", {{"host", "b"}}}, false, std::nullopt},
      {"no authority at all", {"GET", "https", "", "/", {}}, false, std::nullopt},
      {"CONNECT without :protocol", {"CONNECT", "", "a:443", "", {}}, false, std::nullopt},
      {"an extended CONNECT is an upgrade, its body raw",
       {"CONNECT", "https", "a", "/chat", {{"sec-websocket-version", "13"}}, "websocket"}, true,
       "GET /chat HTTP/1.1\r\nhost: a\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
       "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n"},
      {"another protocol gets no WebSocket key", {"CONNECT", "https", "a", "/", {}, "echo"}, true,
       "GET / HTTP/1.1\r\nhost: a\r\nconnection: upgrade\r\nupgrade: echo\r\n\r\n"},
      {"a space in the path", {"GET", "https", "a", "/a b", {}}, false, std::nullopt},
      {"a method that is no token", {"G T", "https", "a", "/", {}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is passed in, so the expected upgrade text can be fixed; only the websocket case
    // shows it.
    Result<Http1Request> out = http1Request(c.request, c.bodyFollows, "dGhlIHNhbXBsZSBub25jZQ==");
    // Both sides must agree on refusal before either is opened: past the next line, the result and
    // the expected head are both present.
    ASSERT_EQ(out.ok(), c.head.has_value()) << (out.ok() ? out.value().head : out.error().text);
    if (!out.ok()) continue;
    EXPECT_EQ(out.value().head, *c.head);
    EXPECT_EQ(out.value().chunked, c.chunked);
  }
}

TEST(Http1Request, AWebSocketKeyIsSixteenFreshBytesInBase64) {
  const std::string a = newWebsocketKey(), b = newWebsocketKey();
  // Two calls must differ, which a constant key would fail.
  EXPECT_NE(a, b);
  for (const std::string& key : {a, b}) {
    SCOPED_TRACE(key);
    // Sixteen bytes are five groups of 3, giving 20 characters, and one byte over, giving 2 more
    // and "==". The size is asserted first because the lines below index into the key.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(key.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // Character 21 carries the last 2 bits of the sixteenth byte above four zero bits, so its
    // value is 0, 16, 32 or 48: A, Q, g or w.
    EXPECT_NE(std::string("AQgw").find(key[21]), std::string::npos);  // the last 4 bits are 0
  }
}

}  // namespace
