// What the platform layer writes where the output is redirected.
#include "common/platform.h"

#include <gtest/gtest.h>

namespace {

// Box drawing, a non-ASCII path, colours and line feeds pass as the same bytes: no "\r\n"
// and no code page conversion on Windows either.
TEST(WriteStdout, PassesTheBytesUnchangedWhenRedirected) {
  const std::string text =
      "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90 C:\\Users\\J\xC3\xBCrgen\n\033[32mline\033[0m\n\n";
  testing::internal::CaptureStdout();
  writeStdout(text);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
}

}  // namespace
