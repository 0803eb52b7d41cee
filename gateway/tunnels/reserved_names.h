// Subdomains that stay with a token: the -reserved-names file, where each line gives a token and
// the names that only a client presenting it may take.
#pragma once

#include <string_view>

#include "common/error.h"
#include "core/settings.h"

namespace gateway {

// Reads lines of "token name [name...]", words apart by spaces or tabs. A word that begins with
// '#' starts a comment up to the end of its line; blank lines are skipped. Fails with a message
// that names the line and never shows a token.
Result<ReservedNames> parseReservedNames(std::string_view text);

}  // namespace gateway
