/*
 * Appends each declared statistic to one list, where a counter owns its counts and a read one
 * holds only a callback.
 */
#include "core/telemetry.h"

#include <algorithm>

namespace gateway {

Statistic& Telemetry::counter(std::string name, std::string help, std::string label,
                              std::vector<std::string> values) {
  Statistic& s = statistics_.emplace_back();
  s.name = std::move(name);
  s.help = std::move(help);
  s.label = std::move(label);
  s.values = std::move(values);
  // With no label values, max(1, 0) still leaves one zeroed count for operator++ to raise.
  s.counts.assign(std::max<size_t>(1, s.values.size()), 0);
  return s;
}

void Telemetry::gauge(std::string name, std::string help, std::function<uint64_t()> read) {
  Statistic& s = statistics_.emplace_back();
  s.kind = Statistic::Kind::kGauge;
  s.name = std::move(name);
  s.help = std::move(help);
  s.read = std::move(read);
}

void Telemetry::readCounter(std::string name, std::string help, std::function<uint64_t()> read) {
  // The entry just appended is back(), so only its kind changes; its counts stay empty, so ++ must
  // not be used on it.
  gauge(std::move(name), std::move(help), std::move(read));
  statistics_.back().kind = Statistic::Kind::kCounter;
}

}  // namespace gateway
