// Where the admin listener may listen: on a loopback address only, since what it shows is for
// the operators of this host and it asks nobody who they are.
#pragma once

#include <string>

#include "common/error.h"

namespace gateway {

// Fails, with a message for the user, unless `address` is host:port with a loopback IP address
// as its host (127.0.0.0/8, ::1).
[[nodiscard]] Status checkAdminAddress(const std::string& address);

}  // namespace gateway
