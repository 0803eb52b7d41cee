/*
 * Every refusal is counted in noted_ before admit decides from causes_ whether its line is
 * written, so calling admit alone leaves noted_ unchanged.
 */
#include "limits/refusal_log.h"

#include "common/log.h"

namespace gateway {

void RefusalLog::note(const std::string& cause, const std::string& line) {
  ++noted_[cause];
  if (std::optional<std::string> text = admit(cause, line, Clock::now())) logLine(*text);
}

std::optional<std::string> RefusalLog::admit(const std::string& cause, const std::string& line,
                                             Clock::time_point now) {
  auto [it, isNew] = causes_.try_emplace(cause);
  Seen& seen = it->second;
  // With a 60 s interval and a line at 0 s, refusals at 10 s and 59 s are only counted, and one at
  // 60 s is logged with "2 more".
  if (!isNew && now - seen.logged < interval_) {
    ++seen.unlogged;
    return std::nullopt;
  }
  std::string text = line;
  if (seen.unlogged > 0)
    text += " (" + std::to_string(seen.unlogged) + " more " + cause + " refusals since the last such line)";
  else if (isNew)
    text += " (more " + cause + " refusals are counted, not logged one by one)";
  seen.logged = now;
  seen.unlogged = 0;
  return text;
}

}  // namespace gateway
