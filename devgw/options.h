// The gateway's command line: three listening addresses, the domain that tunnels live under,
// whether tunnels need a browser authorization, and which tokens skip it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/flag_set.h"

struct GatewayOptions {
  std::string controlAddress = "127.0.0.1:8081";  // control and data connections
  std::string publicAddress = "127.0.0.1:8080";   // public HTTP
  std::string webAddress = "127.0.0.1:3000";      // the authorization page
  std::string domain = "localhost";               // tunnels are <subdomain>.<domain>; lower case
  bool browserAuthorization = false;              // tunnels without an accepted token wait
  std::vector<std::string> tokens;                // accepted tokens, never logged
  std::chrono::milliseconds dataWait{10000};      // how long a public request waits for DATA
  std::chrono::milliseconds headWait{30000};      // how long a connection may take to say what it is
};

FlagSet gatewayFlags();

// The options from parsed flags; reads the tokens file. Fails with a message for the user.
Result<GatewayOptions> optionsFrom(const ParsedFlags& parsed);
