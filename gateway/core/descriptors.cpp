/*
 * Reads the soft limit on open files, answering 1024 when the call fails or the limit is infinite.
 */
#include "core/descriptors.h"

#include <sys/resource.h>

namespace gateway {

namespace {
constexpr size_t kGuessedDescriptorLimit = 1024;
}  // namespace

size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kGuessedDescriptorLimit;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace gateway
