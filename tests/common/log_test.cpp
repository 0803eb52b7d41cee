/*
 * Captures standard error to check that a log line is a time stamp, the text and exactly one line
 * feed, even if the text brought its own.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(LogLine, StampsLocalTimeAndEndsEveryLineOnce) {
  testing::internal::CaptureStderr();
  logLine("first");
  logLine("second\n");
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex expected(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second\n)");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(LogFatal, WritesTheLineThenExitsWithStatusOne) {
  // The call runs in a child process, so its exit doesn't end the test program.
  EXPECT_EXIT(logFatal("it broke"), testing::ExitedWithCode(1), " it broke\n$");
}
