/*
 * Takes a Host value apart from its right end, port first, then trailing dot, then domain, and
 * answers kUnknown at the first part that does not fit.
 */
#include "tunnels/host_route.h"

#include "common/ascii.h"
#include "tunnels/names.h"

namespace gateway {

namespace {

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

HostRoute routeOfHost(std::string_view host, std::string_view domain) {
  std::string_view name = host;
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!isDigits(name.substr(colon + 1))) return {};  // also rejects IPv6 literals
    name = name.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // "a.localhost." is the same
  const std::string lower = asciiLower(name);
  if (lower == domain) return {HostRoute::Kind::kGatewayPages, {}};
  if (lower.size() <= domain.size() + 1) return {};
  // The length check above keeps this from wrapping and leaves the label a character:
  // "a.localhost" under "localhost" gives 11 - 9 - 1 = 1.
  const size_t dot = lower.size() - domain.size() - 1;
  if (lower[dot] != '.' || std::string_view(lower).substr(dot + 1) != domain) return {};
  std::string label = lower.substr(0, dot);
  // A dot fails here, so "a.b.localhost" leads nowhere.
  if (!isDnsLabel(label)) return {};
  return {HostRoute::Kind::kTunnel, std::move(label)};
}

}  // namespace gateway
