// The gateway's metrics as the admin listener shows them: its gauges, read from its state when
// asked, and its counters, in the Prometheus text exposition format 0.0.4. No sockets here.
#pragma once

#include <string>

#include "state/state.h"

namespace gateway {

// The media type of metricsText's result.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of the gateway now: "# HELP" and "# TYPE" lines, then its samples.
std::string metricsText(const State& state);

}  // namespace gateway
