// The status screen drawn once after registration: title box, status, public URL, and the head
// of the request table whose rows the stream relays print.
#pragma once

#include <string>

#include "common/tunnel_config.h"

// The whole screen, starting with the clear-screen sequence.
std::string statusScreen(const TunnelConfig& config, const std::string& subdomain);

// Writes the screen to standard output.
void showStatusScreen(const TunnelConfig& config, const std::string& subdomain);
