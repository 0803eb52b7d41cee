#include "ports/admission.h"

#include "core/secrets.h"

namespace gateway {

namespace {

constexpr char kTooManyTunnels[] = "too many tunnels on this gateway";
constexpr char kTokenNeeded[] =
    "registration on this gateway needs a token: run the client with -token <your token>";
constexpr char kTokenRefused[] = "token not accepted";
constexpr char kTooManyFromAddress[] = "too many tunnels from your address on this gateway (";

}  // namespace

bool hasListedToken(const TokenDigests& accepted, const std::string& token) {
  return accepted.contains(token);
}

std::optional<AdmissionRefusal> admissionRefusal(const Settings& settings,
                                                 const TokenDigests& accepted,
                                                 const Registry& registry,
                                                 const std::string& source,
                                                 const std::string& token) {
  const bool checksTokens = settings.browserAuthorization || settings.tokenRequired;
  if (settings.tokenRequired && token.empty())
    return AdmissionRefusal{Refusal::kNoToken, kTokenNeeded};
  if (checksTokens && !token.empty() && !hasListedToken(accepted, token))
    return AdmissionRefusal{Refusal::kUnacceptedToken, kTokenRefused};
  if (registry.tunnelCount() >= settings.maxTunnels)
    return AdmissionRefusal{Refusal::kTunnelCount, kTooManyTunnels};
  // Waiting tunnels count too: one host must not hold the gateway's places or names, however
  // many of its sessions nobody answers.
  if (registry.tunnelsFrom(source) >= settings.maxTunnelsPerAddress)
    return AdmissionRefusal{
        Refusal::kTunnelsPerAddress,
        kTooManyFromAddress + std::to_string(settings.maxTunnelsPerAddress) + " at most)"};
  return std::nullopt;
}

}  // namespace gateway
