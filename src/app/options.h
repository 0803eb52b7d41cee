// The client's command line: three text options before the local port.
#pragma once

#include <string>
#include <vector>

#include "common/flag_set.h"

// "gateway", "subdomain" and "token" with their defaults and help texts.
FlagSet clientFlags();

// The six lines printed when no port is given.
std::string usageLines();
