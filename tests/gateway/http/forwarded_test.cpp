// The forwarded fields of a request passed on: the gateway's own, and none of
// the visitor's.
#include "http/forwarded.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(ForwardedFields, TheVisitorsOwnAreReplacedAndTheRestStaysAsItCame) {
  const ForwardedFacts tls{true, "app.tunnel.test", "198.18.0.7"};
  const std::string added =
      "X-Forwarded-Proto: https\r\nX-Forwarded-Host: app.tunnel.test\r\nX-Forwarded-For: "
      "198.18.0.7\r\nX-Real-IP: 198.18.0.7\r\n"
      "Forwarded: for=198.18.0.7;host=app.tunnel.test;proto=https\r\n\r\n";
  struct Case {
    std::string head, expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.tunnel.test\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: app.tunnel.test\r\n" + added},
      // every spelling of the X-Forwarded names goes, wherever it stands; lookalikes stay
      {"GET / HTTP/1.1\r\nx-forwarded-for: 10.0.0.1\r\nHost: a\r\nX-FORWARDED-PROTO: https\r\n"
       "X-Forwarded-Host: evil.example\r\nX-Forwarded-Fors: 2\r\nForwarded-Host: 3\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-Fors: 2\r\nForwarded-Host: 3\r\n" + added},
      // the rest of the family, in any case, given twice, with commas in their values
      {"GET / HTTP/1.1\r\nHost: a\r\nFORWARDED: for=10.0.0.1;proto=https, for=10.0.0.2\r\n"
       "forwarded: host=evil.example\r\nX-Real-Ip: 10.0.0.1\r\nX-Forwarded-Port: 443\r\n"
       "x-forwarded-prefix: /admin\r\nX-Forwarded-Ssl: on\r\nX-Forwarded-Scheme: https\r\n"
       "X-Forwarded-Protocol: https\r\nX-Url-Scheme: https\r\nFront-End-Https: on\r\n"
       "X-Forwarded-Server: evil\r\nX-Forwarded-Uri: /x\r\nX-Forwarded-Path: /x\r\n"
       "X-Original-Host: evil.example\r\nX-Host: evil.example\r\nX-Original-URL: /admin\r\n"
       "X-Rewrite-URL: /admin\r\nX-Client-IP: 10.0.0.1\r\nClient-IP: 10.0.0.1\r\n"
       "True-Client-IP: 10.0.0.1\r\nX-Cluster-Client-IP: 10.0.0.1\r\n"
       "X-Original-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nX-Forwarded: for=10.0.0.1\r\n"
       "Forwarded-For: 10.0.0.1\r\nX-Forwarded-Client-Cert: Hash=1\r\n"
       "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\n" + added},
      // underscores stand for hyphens in the names that many servers give applications
      {"GET / HTTP/1.1\r\nHost: a\r\nX_Forwarded_For: 10.0.0.1\r\nx_real_ip: 10.0.0.1\r\n"
       "X-Forwarded_Host: evil.example\r\nX_Other: 1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nX_Other: 1\r\n" + added},
      // a field given twice goes twice; the request line is never taken for a field
      {"GET /x-forwarded-for:1 HTTP/1.1\r\nX-Forwarded-For: 1\r\nX-Forwarded-For: 2\r\n\r\n",
       "GET /x-forwarded-for:1 HTTP/1.1\r\n" + added},
      {"GET /forwarded:x HTTP/1.1\r\nForwarded:for=1\r\nForwarded:\r\n\r\n",
       "GET /forwarded:x HTTP/1.1\r\n" + added},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(withForwardedFields(c.head, tls), c.expected);
  }
}

// Forwarded's own syntax: an IPv6 node quoted and bracketed, a host that is no token quoted,
// with a backslash before a quote or a backslash.
TEST(ForwardedFields, TheForwardedFieldQuotesWhatItsSyntaxNeeds) {
  struct Case {
    ForwardedFacts facts;
    std::string forwarded;
  };
  const Case cases[] = {
      {{false, "a.localhost", "198.18.0.7"}, "for=198.18.0.7;host=a.localhost;proto=http"},
      {{true, "a.localhost", "2001:db8::1"}, "for=\"[2001:db8::1]\";host=a.localhost;proto=https"},
      {{false, "a.localhost:8080", "::ffff:198.18.0.7"},
       "for=\"[::ffff:198.18.0.7]\";host=\"a.localhost:8080\";proto=http"},
      {{false, "[2001:db8::2]:80", "198.18.0.7"},
       "for=198.18.0.7;host=\"[2001:db8::2]:80\";proto=http"},
      {{false, "a\"b\\c", "198.18.0.7"}, "for=198.18.0.7;host=\"a\\\"b\\\\c\";proto=http"},
      {{true, "", "198.18.0.7"}, "for=198.18.0.7;proto=https"},  // no Host, no host=
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded);
    const std::string head = withForwardedFields("GET / HTTP/1.1\r\n\r\n", c.facts);
    const size_t at = head.find("\r\nForwarded: ");
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_EQ(head.substr(at + 13, head.find('\r', at + 2) - at - 13), c.forwarded);
  }
}

TEST(ForwardedFields, PlainHttpSaysHttpAndNoHostMeansNoForwardedHost) {
  EXPECT_EQ(withForwardedFields("GET / HTTP/1.0\r\n\r\n", {false, "", "2001:db8::1"}),
            "GET / HTTP/1.0\r\nX-Forwarded-Proto: http\r\nX-Forwarded-For: 2001:db8::1\r\n"
            "X-Real-IP: 2001:db8::1\r\nForwarded: for=\"[2001:db8::1]\";proto=http\r\n\r\n");
}

TEST(ForwardedFields, TheBodyThatCameWithTheHeadFollowsTheNewHead) {
  RequestStart start;
  start.bytes = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
  start.headSize = start.bytes.size() - 5;
  setForwardedFields(start, {false, "a", "127.0.0.1"});
  const std::string head =
      "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Forwarded-Proto: http\r\n"
      "X-Forwarded-Host: a\r\nX-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\n"
      "Forwarded: for=127.0.0.1;host=a;proto=http\r\n\r\n";
  EXPECT_EQ(start.bytes, head + "hello");
  EXPECT_EQ(start.headSize, head.size());
}

}  // namespace
