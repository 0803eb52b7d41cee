// The gateway's telemetry, which the admin listener shows its operators: the statistics that
// each room declares for itself when the gateway is put together (a counter, a family of counters
// told apart by one label, or a gauge read when asked), and the log of refusals, whose causes are
// one enum. The admin listener walks both and knows no room. Used on the gateway's io_context
// thread only, so counts are plain integers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal_log.h"

namespace gateway {

// One statistic: a counter (its counts only ever grow) or a gauge (read when shown).
struct Statistic {
  enum class Kind { kCounter, kGauge };
  Kind kind = Kind::kCounter;
  std::string name;  // "ombrelian_gateway_..._total" for a counter
  std::string help;
  std::string label;                // empty: one sample, no label
  std::vector<std::string> values;  // the label's values, one count each
  std::vector<uint64_t> counts;     // a counter's, one per value (one without a label)
  // A gauge's value, or a counter's kept elsewhere: read each time it is shown.
  std::function<uint64_t()> read;

  void operator++() { ++counts[0]; }
  // Adds `n` to the count of the label's value at `which`.
  void add(size_t which, uint64_t n) { counts.at(which) += n; }
};

class Telemetry {
 public:
  Telemetry() = default;
  Telemetry(const Telemetry&) = delete;  // rooms hold references into it
  Telemetry& operator=(const Telemetry&) = delete;

  // Declares a counter, or a family of counters with one label of fixed values. The reference
  // stays valid as long as the telemetry.
  Statistic& counter(std::string name, std::string help, std::string label = {},
                     std::vector<std::string> values = {});
  // Declares a gauge, or a counter that its room counts itself; `read` must stay callable as
  // long as the telemetry is shown.
  void gauge(std::string name, std::string help, std::function<uint64_t()> read);
  void readCounter(std::string name, std::string help, std::function<uint64_t()> read);

  // In the order they were declared.
  const std::deque<Statistic>& statistics() const { return statistics_; }

  RefusalLog refusals;

 private:
  std::deque<Statistic> statistics_;  // a deque: declaring one moves none of the others
};

}  // namespace gateway
