// The names tunnels live under: readable generated subdomains, the check that a requested one is
// a DNS label, and the gateway's domain in the one form that names are compared in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// A readable name such as "calm-otter-3f9a", lower case, a valid DNS label.
std::string readableSubdomain();

// 1 to 63 letters, digits and hyphens, neither first nor last a hyphen.
bool isDnsLabel(std::string_view text);

// The domain in the form names are compared in: lower case, no trailing dot; nothing when it is
// not a sequence of DNS labels.
std::optional<std::string> normalizedDomain(std::string_view domain);

}  // namespace gateway
