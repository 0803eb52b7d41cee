// Stream ids as the gateway announces them in OPEN lines: 128 random bits, and on a node of a
// cluster the node's name before them and a keyed tag behind, so that a node where the data
// connection lands can tell from the id alone, before it dials anyone, which node of the
// cluster announced it. Clients echo an id exactly as announced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// Who announces streams: a node's name and the cluster's secret; both empty for a gateway of
// its own.
struct StreamIdRules {
  std::string node;
  std::string secret;  // never logged
};

// A fresh id: "<32 hex>" alone, or "<node>.<32 hex>.<tag>" on a node of a cluster.
std::string newStreamId(const StreamIdRules& rules);

// The node that announced `id`, when its tag is the one a node with `secret` gives that node's
// ids; nothing for any other id (forged, cut short, altered in any byte or letter case).
std::optional<std::string> announcingNode(std::string_view id, std::string_view secret);

}  // namespace gateway
