// What the public side reads from a request head before relaying it, and its own pages.
#include "http_head.h"

#include <gtest/gtest.h>

namespace {

TEST(HeadEnd, IsJustPastTheBlankLine) {
  struct Case {
    std::string_view bytes;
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
    std::optional<std::string> host;
  };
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

TEST(SubdomainOfHost, OnlyOneLabelUnderLocalhostWithAnyPort) {
  struct Case {
    std::string_view host;
    std::optional<std::string> subdomain;
  };
  const Case cases[] = {
      {"demo.localhost:8080", "demo"},
      {"demo.localhost", "demo"},
      {"demo.localhost:41234", "demo"},
      {"DeMo.LocalHost:8080", "demo"},  // host names are case-insensitive
      {"demo.localhost.:8080", "demo"},
      {"localhost:8080", std::nullopt},
      {"a.b.localhost:8080", std::nullopt},
      {"demo.example.com", std::nullopt},
      {"demo.localhost:80x", std::nullopt},
      {"demo.localhost:", std::nullopt},
      {"-x.localhost", std::nullopt},
      {".localhost", std::nullopt},
      {"de mo.localhost", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(subdomainOfHost(c.host), c.subdomain);
  }
}

TEST(RequestSummary, MethodAndPathMadeSafeForTheLog) {
  EXPECT_EQ(requestSummary("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /index.html");
  EXPECT_EQ(requestSummary("GET /\x1b[2J HTTP/1.1\r\n\r\n"), "GET /\\x1b[2J");
  EXPECT_EQ(requestSummary("\r\n\r\n"), "-");
  EXPECT_EQ(requestSummary("GET /" + std::string(1000, 'a') + " HTTP/1.1\r\n\r\n").size(), 200u);
}

TEST(AnswerPage, IsACompleteResponseThatClosesWithTheMessageEscaped) {
  const std::string page = answerPage(404, "Not Found", "no <tunnel> & such");
  const size_t end = *headEnd(page);
  EXPECT_EQ(page.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(page.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nContent-Length: " + std::to_string(page.size() - end) + "\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("no &lt;tunnel&gt; &amp; such"), std::string::npos);
}

}  // namespace
