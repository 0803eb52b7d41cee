// The process's limit of open descriptors, which the gateway's "auto" limits take shares of.
#pragma once

#include <cstddef>

namespace gateway {

// RLIMIT_NOFILE (soft), or a modest guess when there is none.
size_t descriptorLimit();

}  // namespace gateway
