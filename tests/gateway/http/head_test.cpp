// What the gateway reads of a request head by itself: where it ends, and its log summary.
#include "http/head.h"

#include <gtest/gtest.h>

using namespace gateway;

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

TEST(RequestSummary, MethodAndPathMadeSafeForTheLog) {
  EXPECT_EQ(requestSummary("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /index.html");
  EXPECT_EQ(requestSummary("GET /\x1b[2J HTTP/1.1\r\n\r\n"), "GET /\\x1b[2J");
  EXPECT_EQ(requestSummary("\r\n\r\n"), "-");
  EXPECT_EQ(requestSummary("GET /" + std::string(1000, 'a') + " HTTP/1.1\r\n\r\n").size(), 200u);
}

}  // namespace
