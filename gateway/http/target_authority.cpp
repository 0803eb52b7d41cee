#include "http/target_authority.h"

#include <string>

#include "common/ascii.h"

namespace gateway {

namespace {

bool isSchemeCharacter(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

std::string_view schemeOf(std::string_view target) {
  const size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeCharacter(target[i], i == 0)) return {};
  return target.substr(0, colon);
}

// The authority in lower case, its port left out when it is the scheme's default one (or
// empty, which means the default too).
std::string canonical(std::string_view authority, std::string_view scheme) {
  std::string lower = asciiLower(authority);
  const std::string defaultPort = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  const size_t colon = lower.rfind(':');
  // A colon inside brackets belongs to an IPv6 literal, not to a port.
  if (colon == std::string::npos || lower.find(']', colon) != std::string::npos) return lower;
  const std::string port = lower.substr(colon + 1);
  if (port.empty() || (!defaultPort.empty() && port == defaultPort)) lower.erase(colon);
  return lower;
}

}  // namespace

std::optional<std::string_view> authorityOfTarget(std::string_view target) {
  const std::string_view scheme = schemeOf(target);
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = target.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool hostAgreesWithTarget(std::string_view host, std::string_view target) {
  const std::optional<std::string_view> authority = authorityOfTarget(target);
  if (!authority) return false;
  const std::string scheme = asciiLower(schemeOf(target));
  return canonical(host, scheme) == canonical(*authority, scheme);
}

}  // namespace gateway
