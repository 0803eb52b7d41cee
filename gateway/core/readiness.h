// Whether the gateway can take visitors and registrations now, and if not why: what its health
// answer tells a front, so that the front sends nothing to a node that would answer 404 for the
// names it lost or hold a registration for a whole lease.
#pragma once

namespace gateway {

enum class Readiness {
  kReady,
  kNotStarted,  // a node that has not yet asked its cluster's store for a lease
  kNoLease,     // a node that asks for its first lease and has none yet
  kFenced,      // a node that lost its lease, ended its tunnels and asks for a new one
  kStopping,    // ending: its listeners close next
};

// The short reason a front's check shows for it: "ready", "fenced: ...". Never empty.
const char* readinessReason(Readiness readiness);

}  // namespace gateway
