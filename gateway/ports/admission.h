// Whether a REGISTER may go on to take a name: the bounds on tunnels, in all and per source
// address, and who may register at all (-authorize with the accepted tokens).
#pragma once

#include <optional>
#include <string>

#include "core/refusal_log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "tunnels/registry.h"

namespace gateway {

struct AdmissionRefusal {
  Refusal cause;       // for the refusal log, which writes one line per cause
  std::string reason;  // the text of the ERROR line that the client's user reads
};

// Why a tunnel from `source` (countedSource) whose client presented `token` (empty: none) may
// not register, by the tokens accepted now; nothing when it may go on.
std::optional<AdmissionRefusal> admissionRefusal(const Settings& settings,
                                                 const TokenDigests& accepted,
                                                 const Registry& registry,
                                                 const std::string& source,
                                                 const std::string& token);

// Whether `token` is one of the accepted tokens, looked up by its digest (core/secrets).
bool hasListedToken(const TokenDigests& accepted, const std::string& token);

}  // namespace gateway
