// A public request whose Host names a tunnel that another node of the cluster holds: its stream
// comes from that node over the node-to-node link, and is carried here like any other.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "public/stream_opening.h"
#include "state/state.h"

namespace gateway {

// The opening from the node that holds the tunnel, or its refusal page; nothing when no other
// node holds it (the tunnel is this node's, or nobody's).
asio::awaitable<std::optional<StreamOpening>> openStreamElsewhere(std::shared_ptr<State> state,
                                                                  std::optional<std::string> host,
                                                                  std::string summary);

}  // namespace gateway
