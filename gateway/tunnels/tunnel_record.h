// A registered tunnel as one gateway process hands it to the next, besides its control
// connection: its name, the digest of its listed token (never the token), where it comes from.
// The next process parses the record as outside input.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace gateway {

struct TunnelRecord {
  std::string subdomain;    // a lower-case DNS label
  std::string tokenDigest;  // tokenDigest() of its listed token; empty: it has none
  std::string peer;         // the client's address, as the log names it
  std::string source;       // what the bound of tunnels per address counts (countedSource)
  // A tunnel that waits for the browser: its session (empty: it is registered), the token its
  // page's buttons send back, and how much of its wait is left.
  std::string sessionId{};
  std::string formToken{};
  std::chrono::milliseconds waitLeft{0};
};

// 64 hex digits that name the token without giving it away; empty for no token.
std::string tokenDigest(std::string_view token);

// The record's text: a version line, then one "key value" line per field.
std::string encodeTunnelRecord(const TunnelRecord& record);

// The record of a text that encodeTunnelRecord made; fails naming what is wrong: another
// version, a missing, extra or misplaced line, a field that is not what it must be.
Result<TunnelRecord> parseTunnelRecord(std::string_view text);

}  // namespace gateway
