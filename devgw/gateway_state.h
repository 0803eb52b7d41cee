// What every task of the gateway shares: its options, its registry, the connection budgets and
// the refusal log. Owned by the Gateway and kept alive by the tasks that hold it; used on the
// gateway's io_context thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "connection_limits.h"
#include "options.h"
#include "registry.h"

struct GatewayState {
  explicit GatewayState(GatewayOptions o)
      : options(std::move(o)),
        publicBudget(std::make_shared<ConnectionBudget>(options.maxPublic,
                                                        options.maxPublicPerAddress)),
        handshakes(std::make_shared<HandshakeQueue>(options.maxHandshakes)) {}
  GatewayOptions options;
  Registry registry;
  std::shared_ptr<ConnectionBudget> publicBudget;     // every public connection, to its end
  std::shared_ptr<HandshakeQueue> handshakes;      // client-port connections until their first line
  RefusalLog refusals;
  uint64_t streamsStarted = 0;  // numbers the streams in the log, which never shows their ids
};
