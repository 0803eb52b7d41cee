// The gateway's secrets: unguessable stream and session ids from the system's random source, and
// token comparison that takes the same time however much of a token matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// 32 lower-case hex digits (128 bits) from the system's random source.
std::string newSecretId();

// 32 bits from the system's random source.
uint32_t randomWord();

// Whether `candidate` equals one of `accepted`; the time taken does not depend on where the
// texts first differ.
bool tokenAccepted(std::string_view candidate, const std::vector<std::string>& accepted);

}  // namespace gateway
