// What every task of the gateway shares: its options and its registry. Owned by the Gateway and
// kept alive by the tasks that hold it; used on the gateway's io_context thread only.
#pragma once

#include <cstdint>

#include "options.h"
#include "registry.h"

struct GatewayState {
  explicit GatewayState(GatewayOptions o) : options(std::move(o)) {}
  GatewayOptions options;
  Registry registry;
  uint64_t streamsStarted = 0;  // numbers the streams in the log, which never shows their ids
};
