// What the public side reads from a request head before relaying it, and its own pages.
#include "http_head.h"

#include <gtest/gtest.h>

namespace {

TEST(HeadEnd, IsJustPastTheBlankLine) {
  struct Case {
    std::string_view bytes;
    // No value means that the blank line has not arrived yet and more bytes must be read.
    std::optional<size_t> end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},   // the body is not part of the head
      {"GET / HTTP/1.1\nHost: a\n\n", 24},              // bare line feeds
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt},  // not yet complete
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::nullopt},
      {"", std::nullopt},
      {"\r\n\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(headEnd(c.bytes), c.end);
  }
}

TEST(HostHeader, FirstHostHeaderWhateverItsCase) {
  struct Case {
    std::string_view head;
    // The value loses the blanks and tabs around it but keeps its port, which is left for
    // routeOfHost to deal with.
    std::optional<std::string> host;
  };
  // The header name has to match as a whole, so X-Host does not count, and of two Host headers the
  // second is ignored.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: demo.localhost:8080\r\n\r\n", "demo.localhost:8080"},
      {"GET / HTTP/1.1\r\nuser-agent: x\r\nhOsT:\tdemo.localhost \r\n\r\n", "demo.localhost"},
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n", "a.localhost"},
      {"GET / HTTP/1.1\r\nX-Host: a.localhost\r\n\r\n", std::nullopt},
      {"GET /Host: a.localhost HTTP/1.1\r\n\r\n", std::nullopt},  // the request line is no header
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(hostHeader(c.head), c.host);
  }
}

TEST(RouteOfHost, OneLabelUnderTheDomainWithAnyPort) {
  using Kind = HostRoute::Kind;
  struct Case {
    std::string_view host;
    std::string_view domain;
    HostRoute route;
  };
  // A default HostRoute is the answer for a host that leads nowhere, so its kind must remain the
  // one that routes nothing.
  const HostRoute nowhere{};
  const HostRoute pages{Kind::kGatewayPages, ""};
  const HostRoute demo{Kind::kTunnel, "demo"};
  // Take "demo.localhost.:8080": the port goes first, then one final dot, and what is left is one
  // label, a dot and the domain. A port must consist of digits, so "80x" and an empty one are
  // refused. The dot before the domain matters: "xlocalhost" and "demo.othertunnel.test" merely
  // end in the same letters.
  const Case cases[] = {
      {"demo.localhost:8080", "localhost", demo},
      {"demo.localhost", "localhost", demo},
      {"demo.localhost:41234", "localhost", demo},
      {"DeMo.LocalHost:8080", "localhost", demo},  // host names are case-insensitive
      {"demo.localhost.:8080", "localhost", demo},
      {"localhost:8080", "localhost", pages},
      {"LOCALHOST.", "localhost", pages},
      {"a.b.localhost:8080", "localhost", nowhere},
      {"demo.example.com", "localhost", nowhere},
      {"demo.localhost:80x", "localhost", nowhere},
      {"demo.localhost:", "localhost", nowhere},
      {"-x.localhost", "localhost", nowhere},
      {".localhost", "localhost", nowhere},
      {"de mo.localhost", "localhost", nowhere},
      {"xlocalhost", "localhost", nowhere},
      {"demo.tunnel.test", "tunnel.test", demo},
      {"Demo.Tunnel.Test:80", "tunnel.test", demo},
      {"tunnel.test", "tunnel.test", pages},
      {"tunnel.test:8080", "tunnel.test", pages},
      {"demo.localhost", "tunnel.test", nowhere},
      {"demo.othertunnel.test", "tunnel.test", nowhere},
      {"demo.tunnel.test.evil", "tunnel.test", nowhere},
      {"[::1]:80", "tunnel.test", nowhere},
      {"198.18.0.1", "tunnel.test", nowhere},
      {"", "tunnel.test", nowhere},
  };
  for (const Case& c : cases) {
    // The trace shows both values because "demo.localhost" occurs under two domains with different
    // results.
    SCOPED_TRACE(std::string(c.host) + " under " + std::string(c.domain));
    const HostRoute route = routeOfHost(c.host, c.domain);
    EXPECT_EQ(route.kind, c.route.kind);
    EXPECT_EQ(route.subdomain, c.route.subdomain);
  }
}

TEST(NormalizedDomain, DnsLabelsInLowerCase) {
  struct Case {
    std::string_view domain;
    std::optional<std::string> normalized;
  };
  // One final dot is dropped before the labels are checked, so "tunnel.test." passes while "." has
  // nothing left. Ports and wildcards fail because ':' and '*' cannot be part of a label.
  const Case cases[] = {
      {"localhost", "localhost"},   {"Tunnel.Test", "tunnel.test"},
      {"tunnel.test.", "tunnel.test"}, {"", std::nullopt},
      {".", std::nullopt},          {"a..b", std::nullopt},
      {"-a.b", std::nullopt},       {"a b", std::nullopt},
      {"host:80", std::nullopt},    {"*.tunnel.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(normalizedDomain(c.domain), c.normalized);
  }
}

TEST(FormValue, DecodedValueOfTheFirstPairWithTheName) {
  struct Case {
    std::string_view encoded, name, value;
  };
  // Pairs are split before they are decoded, otherwise the %26 in "x=a%20b+c%2B%26" would end the
  // value early. A plus sign becomes a space, while %2B gives a real plus. A missing name and a
  // name without a value both give an empty string, so callers cannot tell them apart.
  const Case cases[] = {
      {"session=abc&form=def", "form", "def"},
      {"session=abc&form=def", "session", "abc"},
      {"a=1&a=2", "a", "1"},
      {"x=a%20b+c%2B%26", "x", "a b c+&"},
      {"x=%zz%4", "x", "%zz%4"},  // broken escapes stay as they are
      {"x", "x", ""},
      {"", "x", ""},
      {"xy=1", "x", ""},
      {"&&x=1&", "x", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(formValue(c.encoded, c.name), c.value);
  }
}

TEST(RequestLineAndLength, FromTheHead) {
  const RequestLine line = requestLineOf("POST /a?b=c HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(line.method, "POST");
  EXPECT_EQ(line.target, "/a?b=c");
  // A line that is not a request line gives an empty method instead of an error.
  EXPECT_EQ(requestLineOf("GARBAGE\r\n\r\n").method, "");
  EXPECT_EQ(contentLength("POST / HTTP/1.1\r\ncontent-length:  12 \r\n\r\n"), 12u);
  // A missing header counts as a length of 0. No value is kept for a header that is present but
  // unusable, so callers must treat the two differently.
  EXPECT_EQ(contentLength("GET / HTTP/1.1\r\n\r\n"), 0u);
  EXPECT_EQ(contentLength("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), std::nullopt);
  // This number is well formed and would fit in 64 bits, so it is refused for its size.
  EXPECT_EQ(contentLength("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"), std::nullopt);
}

TEST(RequestSummary, MethodAndPathMadeSafeForTheLog) {
  EXPECT_EQ(requestSummary("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /index.html");
  // The escape byte is written out as the four printable characters \x1b, so a request cannot send
  // control sequences to a terminal showing the log.
  EXPECT_EQ(requestSummary("GET /\x1b[2J HTTP/1.1\r\n\r\n"), "GET /\\x1b[2J");
  EXPECT_EQ(requestSummary("\r\n\r\n"), "-");
  // The method, the space and the path come to 1005 characters, which are cut to 200.
  EXPECT_EQ(requestSummary("GET /" + std::string(1000, 'a') + " HTTP/1.1\r\n\r\n").size(), 200u);
}

TEST(AnswerPage, IsACompleteResponseThatClosesWithTheMessageEscaped) {
  const std::string page = answerPage(404, "Not Found", "no <tunnel> & such");
  const size_t end = *headEnd(page);
  // The status line is 22 characters plus the line end, hence 24.
  EXPECT_EQ(page.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(page.find("\r\nConnection: close\r\n"), std::string::npos);
  // The length must count the body after escaping: each "<" in the message, for instance, grows
  // from one byte to the four of "&lt;".
  EXPECT_NE(page.find("\r\nContent-Length: " + std::to_string(page.size() - end) + "\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("no &lt;tunnel&gt; &amp; such"), std::string::npos);
}

}  // namespace
