// What the gateway reads of a request head by itself: its log summary.
#include "http/head.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

TEST(RequestSummary, MethodAndPathMadeSafeForTheLog) {
  EXPECT_EQ(requestSummary("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /index.html");
  EXPECT_EQ(requestSummary("GET /\x1b[2J HTTP/1.1\r\n\r\n"), "GET /\\x1b[2J");
  EXPECT_EQ(requestSummary("\r\n\r\n"), "-");
  EXPECT_EQ(requestSummary("GET /cb?code=secret&state=x HTTP/1.1\r\n\r\n"), "GET /cb");
  EXPECT_EQ(requestSummary("GET ?key=secret HTTP/1.1\r\n\r\n"), "GET");
  EXPECT_EQ(requestSummary("GET /" + std::string(1000, 'a') + " HTTP/1.1\r\n\r\n").size(), 200u);
}

}  // namespace
