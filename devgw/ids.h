// The gateway's secrets and names: unguessable stream and session ids, readable generated
// subdomains, the check that a requested subdomain is a DNS label, and token comparison that
// takes the same time however much of a token matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// 32 lower-case hex digits (128 bits) from the system's random source.
std::string newSecretId();

// A readable name such as "calm-otter-3f9a", lower case, a valid DNS label.
std::string readableSubdomain();

// 1 to 63 letters, digits and hyphens, neither first nor last a hyphen.
bool isDnsLabel(std::string_view text);

// Lower-cases ASCII letters; other bytes stay as they are.
std::string asciiLower(std::string_view text);

// Whether `candidate` equals one of `accepted`; the time taken does not depend on where the
// texts first differ.
bool tokenAccepted(std::string_view candidate, const std::vector<std::string>& accepted);
