// The gateway's command line: its flags, and the settings they make (three listening
// addresses, the domain that tunnels live under, who may register, how public connections are
// carried, and the limits).
#pragma once

#include <cstddef>

#include "common/error.h"
#include "common/flag_set.h"
#include "core/settings.h"

namespace gateway {

FlagSet gatewayFlags();

// The settings from parsed flags; reads the tokens file. Limits given as "auto" are derived from
// `descriptors`, the process's limit of open files. Fails with a message for the user.
Result<Settings> settingsFrom(const ParsedFlags& parsed, size_t descriptors);

}  // namespace gateway
