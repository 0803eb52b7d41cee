/*
 * Decides whether a new registration may go ahead, from the settings, the client's token and the
 * registry's present counts. It changes nothing itself, and the first rule that fails supplies the
 * refusal.
 */
#include "clients/admission.h"

#include "tunnels/secrets.h"

namespace gateway {

namespace {

constexpr char kTooManyTunnels[] = "too many tunnels on this gateway";
constexpr char kTokenNeeded[] =
    "registration on this gateway needs a token: run the client with -token <your token>";
constexpr char kTokenRefused[] = "token not accepted";
// The parenthesis is closed where the limit is appended: a limit of 5 ends the text with "(5 at
// most)".
constexpr char kTooManyFromAddress[] = "too many tunnels from your address on this gateway (";

}  // namespace

bool hasListedToken(const Settings& settings, const std::string& token) {
  return tokenAccepted(token, settings.tokens);
}

std::optional<Refusal> admissionRefusal(const State& state, const std::string& source,
                                        const std::string& token) {
  const Settings& settings = state.settings;
  // With neither setting on, a token is ignored, whatever it holds. With browser authorization
  // alone, an empty token passes but an unlisted one is refused.
  const bool checksTokens = settings.browserAuthorization || settings.tokenRequired;
  if (settings.tokenRequired && token.empty()) return Refusal{"no token", kTokenNeeded};
  if (checksTokens && !token.empty() && !hasListedToken(settings, token))
    return Refusal{"unaccepted token", kTokenRefused};
  // The count does not include the newcomer, so with a limit of 100 it is admitted at 99 and
  // refused at 100.
  if (state.registry.tunnelCount() >= settings.maxTunnels)
    return Refusal{"tunnel count", kTooManyTunnels};
  // Waiting tunnels count too: one host must not hold the gateway's places or names, however
  // many of its sessions nobody answers.
  if (state.registry.tunnelsFrom(source) >= settings.maxTunnelsPerAddress)
    return Refusal{
        "tunnels per address",
        kTooManyFromAddress + std::to_string(settings.maxTunnelsPerAddress) + " at most)"};
  return std::nullopt;
}

}  // namespace gateway
