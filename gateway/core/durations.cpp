/*
 * Parses durations such as 90s into milliseconds and writes durations out in words, both from one
 * table of units.
 */
#include "core/durations.h"

#include <array>
#include <cstdint>

namespace gateway {

namespace {

using std::chrono::milliseconds;

struct Unit {
  std::string_view suffix;
  int64_t inMilliseconds;
  std::string_view one, many;
};

// Largest first: durationText takes the first that divides the duration.
constexpr std::array<Unit, 4> kUnits = {{
    {"h", 3600000, "hour", "hours"},
    {"m", 60000, "minute", "minutes"},
    {"s", 1000, "second", "seconds"},
    {"ms", 1, "millisecond", "milliseconds"},
}};
constexpr milliseconds kLongest = std::chrono::hours(24);
constexpr size_t kMostDigits = 8;  // 86400000 ms, the longest in the smallest unit

}  // namespace

std::optional<milliseconds> parseDuration(std::string_view text) {
  if (text == "0") return milliseconds(0);
  size_t digits = 0;
  int64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + (text[digits] - '0');
    // Stopping past eight digits keeps the product in range: 99999999 hours is about 3.6e14 ms,
    // well within int64_t.
    if (++digits > kMostDigits) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  const std::string_view suffix = text.substr(digits);
  for (const Unit& unit : kUnits) {
    // The whole rest of the text must be one suffix, so 1h30m, 1.5s and a bare 5 are refused.
    if (suffix != unit.suffix) continue;
    const milliseconds duration(value * unit.inMilliseconds);
    if (duration > kLongest) return std::nullopt;
    return duration;
  }
  return std::nullopt;
}

std::string durationText(milliseconds duration) {
  const int64_t ms = duration.count();
  const Unit* chosen = &kUnits.back();
  for (const Unit& unit : kUnits) {
    // 90000 ms is not a whole number of minutes and becomes 90 seconds. Zero would divide by
    // hours, so it is kept out and stays 0 milliseconds.
    if (ms != 0 && ms % unit.inMilliseconds == 0) {
      chosen = &unit;
      break;
    }
  }
  const int64_t count = ms / chosen->inMilliseconds;
  return std::to_string(count) + " " + std::string(count == 1 ? chosen->one : chosen->many);
}

}  // namespace gateway
