// The gateway's metrics as the admin listener shows them: the statistics its rooms declared, in
// their order, then its refusals by cause, in the Prometheus text exposition format 0.0.4. No
// sockets here.
#pragma once

#include <string>

#include "core/telemetry.h"

namespace gateway {

// The media type of metricsText's result.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of the gateway now: "# HELP" and "# TYPE" lines, then its samples.
std::string metricsText(const Telemetry& telemetry);

}  // namespace gateway
