// Who may register and which names stay with whom: the accepted tokens (-tokens and the
// -tokens-file) and the reserved names (-reserved-names), read at start and again on SIGHUP,
// each time whole or not at all. Tokens are kept in memory only, never logged or shown.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/settings.h"

namespace gateway {

// The most bytes a tokens file or a reserved names file may hold: far past any real list, and
// what one read of either holds at most.
inline constexpr size_t kMostCredentialFileBytes = 1024 * 1024;

struct Credentials {
  std::vector<std::string> tokens;  // accepted tokens, never logged
  ReservedNames reservedNames;      // names only their token may take
};

// Reads each named file once: the tokens file's lines (trimmed, blank ones skipped) after
// `sources.tokens`, then the reserved names, each of whose tokens must be accepted. Fails with
// a message that names the file and never shows a token; `into` is then left as it was. An out
// parameter: g++ 12 wrongly warns (free-nonheap-object) about a Result of the names' map.
[[nodiscard]] Status loadCredentials(const CredentialSources& sources, Credentials& into);

// What an operator is told when a file is systemd's copy of a credential, which a reload
// never sees change; empty for any other path.
std::string credentialCopyWarning(const CredentialSources& sources);

}  // namespace gateway
