// The settings of one run, filled in at start-up by main and never written once the first
// stream exists; stream tasks get their own copies of the texts they need.
#pragma once

#include <string>

struct TunnelConfig {
  std::string gatewayAddress;  // host:port of the control and every data connection
  std::string subdomain;       // sent unchanged in REGISTER
  std::string token;           // may be empty
  std::string localAddress;    // "localhost:<port>"
};
