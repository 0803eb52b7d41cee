// Durations as an operator writes them on the command line ("10m", "60s", "250ms") and as the
// gateway words them for the people who read its pages and refusals ("10 minutes").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// Digits and one unit of ms, s, m or h, up to 24 hours; "0" alone is zero. Nothing when the text
// is anything else.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// In the largest unit that holds it whole: "10 minutes", "1 second", "250 milliseconds".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace gateway
