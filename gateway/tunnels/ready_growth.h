// How many ready streams a tunnel keeps and how many it announces at a time: the rule alone, on
// counts, so that it can be read and tested apart from the sockets (tunnels/ready_streams.h
// applies it).
#pragma once

#include <cstddef>

namespace gateway {

// A tunnel's ready streams as a refill finds them.
struct PoolCounts {
  size_t target = 0;      // how many it keeps while in use, as learned so far
  size_t held = 0;        // its ready streams now, paired or on their way
  size_t openRoom = 0;    // how many more of its streams may go on their way (open_window.h)
};

struct RefillPlan {
  size_t target = 0;    // what the tunnel keeps from now on
  size_t announce = 0;  // how many ready streams to announce now
};

// With `missed`, a request found no ready stream, or only one still on its way: the tunnel keeps
// more. `most` is the tunnel's bound (-ready-streams) and `room` what the bound across all
// tunnels leaves.
RefillPlan planRefill(PoolCounts now, bool missed, size_t most, size_t room);

}  // namespace gateway
