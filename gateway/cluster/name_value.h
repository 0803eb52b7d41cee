// The value the cluster's store holds under a tunnel's name: which node holds the name (and which
// process of that node, so that two processes started with one node name never take each other's
// claims for their own), and whether it holds it for a live tunnel or keeps it for the token of
// one that just ended (by a keyed digest of the token, never the token). Composed and read here
// only. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

struct NameValue {
  std::string node;         // the node that wrote it
  std::string instance;     // the process of that node; empty in a value of an older node
  bool kept = false;        // kept for a token: no tunnel to route to
  std::string tokenDigest;  // the token's keyed digest: when kept, or held for a token
};

// A new process's instance: 16 lower-case hex digits from the random source.
std::string newNodeInstance();

// "<node> <instance> <serial>": the name held by a tunnel of that process of `node`; the serial
// makes each claim's value the process's own. "<node> <instance> <serial> for <digest>" when the
// tunnel registered with a token that its name is kept for after it ends, so that the other
// nodes keep it so when the node that held it stops without a word (its lease lapsed) and the
// value goes.
std::string composeHeldName(const std::string& node, const std::string& instance,
                            uint64_t serial, const std::string& tokenDigest = "");
// "<node> <instance> kept <digest> <serial>": the name kept for the token whose digest it holds.
std::string composeKeptName(const std::string& node, const std::string& instance,
                            const std::string& tokenDigest, uint64_t serial);
// What a stored value says: one of the above, or one that an older node wrote (no instance, no
// digest when held: "<node> <serial>", "<node> kept <digest> <serial>"); nothing for any other,
// which no node wrote and which routes nowhere and is taken over by no claim.
std::optional<NameValue> parseNameValue(std::string_view value);

}  // namespace gateway
