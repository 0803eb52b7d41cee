// Durations as the command line gives them and as pages and refusals word them.
#include "core/durations.h"

#include <gtest/gtest.h>

using namespace gateway;

namespace {

using std::chrono::milliseconds;

// Accepts digits followed by one of ms, s, m or h, with a bare 0 as the exception. The limit of a
// day is inclusive: 24h and 86400000ms pass, and one millisecond more is refused.
TEST(ParseDuration, DigitsAndOneUnitUpToADay) {
  struct Case {
    std::string text;
    // Empty stands for a refusal, which keeps it distinct from a valid duration of zero when the
    // optionals are compared.
    std::optional<milliseconds> duration;
  };
  const Case cases[] = {
      {"10m", milliseconds(600000)},   {"60s", milliseconds(60000)},
      {"250ms", milliseconds(250)},    {"1h", milliseconds(3600000)},
      {"0", milliseconds(0)},          {"0s", milliseconds(0)},
      {"24h", milliseconds(86400000)}, {"86400000ms", milliseconds(86400000)},
      {"25h", std::nullopt},           {"86400001ms", std::nullopt},  // past a day
      {"999999999s", std::nullopt},    // too many digits, before any overflow
      {"10", std::nullopt},            {"m", std::nullopt},  // a number needs its unit
      {"", std::nullopt},              {"1.5s", std::nullopt},
      {"-5s", std::nullopt},           {"10 m", std::nullopt},
      {"10M", std::nullopt},           {"1m30s", std::nullopt},  // one unit only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.duration);
  }
}

// A unit is used only if it divides the duration evenly: 90000 ms is a minute and a half, so it
// becomes 90 seconds, while 7200000 ms becomes 2 hours. Zero is worded in milliseconds, and a
// count of one takes the singular.
TEST(DurationText, TheLargestUnitThatHoldsItWhole) {
  struct Case {
    milliseconds duration;
    std::string text;
  };
  const Case cases[] = {
      {milliseconds(600000), "10 minutes"}, {milliseconds(60000), "1 minute"},
      {milliseconds(90000), "90 seconds"},  {milliseconds(1000), "1 second"},
      {milliseconds(7200000), "2 hours"},   {milliseconds(250), "250 milliseconds"},
      {milliseconds(1), "1 millisecond"},   {milliseconds(0), "0 milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationText(c.duration), c.text);
  }
}

}  // namespace
