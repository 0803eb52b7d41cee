// The gateway's own answers.
#include "http/pages.h"

#include <gtest/gtest.h>


using namespace gateway;

namespace {

TEST(AnswerPage, IsACompleteResponseThatClosesWithTheMessageEscaped) {
  const std::string page = answerPage(404, "Not Found", "no <tunnel> & such");
  // Adding 4 steps past the blank line, so `end` is the offset of the body's first byte.
  const size_t end = page.find("\r\n\r\n") + 4;
  // 24 is the status line with its CRLF: 22 + 2.
  EXPECT_EQ(page.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(page.find("\r\nConnection: close\r\n"), std::string::npos);
  // The closing CRLF makes the whole number match: a length of 12 is not found in 120.
  EXPECT_NE(page.find("\r\nContent-Length: " + std::to_string(page.size() - end) + "\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("no &lt;tunnel&gt; &amp; such"), std::string::npos);
}

}  // namespace
