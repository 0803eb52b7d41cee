/*
 * Words each readiness state as a fixed string literal, so the returned pointer stays valid for
 * the whole run and the caller frees nothing.
 */
#include "core/readiness.h"

namespace gateway {

const char* readinessReason(Readiness readiness) {
  switch (readiness) {
    case Readiness::kReady:
      return "ready";
    case Readiness::kNotStarted:
      return "not started: the node has not yet asked its cluster's store for a lease";
    case Readiness::kNoLease:
      return "no lease: the node has not yet got a lease from its cluster's store";
    case Readiness::kFenced:
      return "fenced: the node lost its lease and ended its tunnels; it asks its cluster's store "
             "for a new one";
    case Readiness::kStopping:
      return "stopping";
  }
  // Reached only by a value outside the enumerators, so the result is never null.
  return "unknown";
}

}  // namespace gateway
