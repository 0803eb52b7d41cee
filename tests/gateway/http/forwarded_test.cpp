// The X-Forwarded fields of a request passed on: the gateway's own, and none of the visitor's.
#include "http/forwarded.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(ForwardedFields, TheVisitorsOwnAreReplacedAndTheRestStaysAsItCame) {
  const ForwardedFacts tls{true, "app.tunnel.test", "198.18.0.7"};
  const std::string added =
      "X-Forwarded-Proto: https\r\nX-Forwarded-Host: app.tunnel.test\r\nX-Forwarded-For: "
      "198.18.0.7\r\n\r\n";
  struct Case {
    std::string head, expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: app.tunnel.test\r\n" + added},
      // every spelling of the three names goes, wherever it stands; lookalikes stay
      {"GET / HTTP/1.1\r\nx-forwarded-for: 10.0.0.1\r\nHost: a\r\nX-FORWARDED-PROTO: https\r\n"
       "X-Forwarded-Host: evil.example\r\nX-Forwarded-Port: 1\r\nX-Forwarded-Fors: 2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-Port: 1\r\nX-Forwarded-Fors: 2\r\n" + added},
      // a field given twice goes twice; the request line is never taken for a field
      {"GET /x-forwarded-for:1 HTTP/1.1\r\nX-Forwarded-For: 1\r\nX-Forwarded-For: 2\r\n\r\n",
       "GET /x-forwarded-for:1 HTTP/1.1\r\n" + added},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(withForwardedFields(c.head, tls), c.expected);
  }
}

TEST(ForwardedFields, PlainHttpSaysHttpAndNoHostMeansNoForwardedHost) {
  EXPECT_EQ(withForwardedFields("GET / HTTP/1.0\r\n\r\n", {false, "", "2001:db8::1"}),
            "GET / HTTP/1.0\r\nX-Forwarded-Proto: http\r\nX-Forwarded-For: 2001:db8::1\r\n\r\n");
}

TEST(ForwardedFields, TheBodyThatCameWithTheHeadFollowsTheNewHead) {
  RequestStart start;
  start.bytes = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
  start.headSize = start.bytes.size() - 5;
  setForwardedFields(start, {false, "a", "127.0.0.1"});
  const std::string head =
      "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Forwarded-Proto: http\r\n"
      "X-Forwarded-Host: a\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(start.bytes, head + "hello");
  EXPECT_EQ(start.headSize, head.size());
}

}  // namespace
