// The value the cluster's store holds under a tunnel's name: which node holds the name, and
// whether it holds it for a live tunnel or keeps it for the token of one that just ended (by a
// keyed digest of the token, never the token). Composed and read here only. No sockets here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

struct NameValue {
  std::string node;         // the node that wrote it
  bool kept = false;        // kept for a token: no tunnel to route to
  std::string tokenDigest;  // the token's keyed digest: when kept, or held for a token
};

// "<node> <serial>": the name held by a tunnel of `node`; the serial makes each claim's value
// the node's own. "<node> <serial> for <digest>" when the tunnel registered with a token that
// its name is kept for after it ends, so that the other nodes keep it so when the node that
// held it stops without a word (its lease lapsed) and the value goes.
std::string composeHeldName(const std::string& node, uint64_t serial,
                            const std::string& tokenDigest = "");
// "<node> kept <digest> <serial>": the name kept for the token whose digest it holds.
std::string composeKeptName(const std::string& node, const std::string& tokenDigest,
                            uint64_t serial);
// What a stored value says; nothing for an empty one.
std::optional<NameValue> parseNameValue(std::string_view value);

}  // namespace gateway
