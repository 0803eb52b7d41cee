// The streams that the visitors of one source address reset before they were answered, counted
// across all their HTTP/2 connections: a connection's own budget bounds one connection, and a
// visitor that opens the next one when the guard ends the last would otherwise start afresh
// each time. One record for the gateway, on its io_context thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "http2/frame_guard.h"

namespace gateway {

class SourceResets {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget` per source; at most `mostSources` are remembered, past it the one whose count
  // has had the longest to refill is forgotten (a full bucket is what a new source starts with).
  SourceResets(FrameBudget budget, size_t mostSources) : budget_(budget), most_(mostSources) {}

  // Spends one of `source`'s (core/source_address's countedSource); false when none is left.
  bool spend(const std::string& source, Clock::time_point now);
  size_t remembered() const { return sources_.size(); }

 private:
  struct Count {
    uint64_t milliTokens;
    Clock::time_point refilled;
  };
  FrameBudget budget_;
  size_t most_;
  std::unordered_map<std::string, Count> sources_;
};

}  // namespace gateway
