#include "tunnels/stream_ids.h"

#include "core/secrets.h"

namespace gateway {

namespace {

constexpr size_t kRandomDigits = 32;
constexpr size_t kTagDigits = 32;  // 128 of the keyed digest's 256 bits

// Its own first line keeps the tag apart from every other digest under the cluster's secret.
std::string tagOf(std::string_view secret, std::string_view node, std::string_view random) {
  const std::string message = "stream id\n" + std::string(node) + "\n" + std::string(random);
  return keyedDigest(secret, message).substr(0, kTagDigits);
}

bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string newStreamId(const StreamIdRules& rules) {
  const std::string random = newSecretId();
  if (rules.node.empty()) return random;
  return rules.node + "." + random + "." + tagOf(rules.secret, rules.node, random);
}

std::optional<std::string> announcingNode(std::string_view id, std::string_view secret) {
  const size_t dot = id.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  const std::string_view node = id.substr(0, dot);
  const std::string_view rest = id.substr(dot + 1);
  if (rest.size() != kRandomDigits + 1 + kTagDigits || rest[kRandomDigits] != '.')
    return std::nullopt;
  const std::string_view random = rest.substr(0, kRandomDigits);
  if (!isLowerHex(random)) return std::nullopt;
  if (!sameSecret(rest.substr(kRandomDigits + 1), tagOf(secret, node, random))) return std::nullopt;
  return std::string(node);
}

}  // namespace gateway
