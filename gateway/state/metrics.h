// The gateway's counters, which the admin listener shows its operators: one record in State that
// the gateway's tasks add to where things happen. The gateway runs on one thread, so they are
// plain integers. Each counter names and describes itself where it is declared: a new one is one
// line here, then one increment where its event happens.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// A counter, or a family of counters told apart by one label with fixed values.
struct CounterFamily {
  // Enters itself in `families`, the list of the record it belongs to, which outlives it.
  CounterFamily(std::vector<const CounterFamily*>& families, std::string metric,
                std::string description, std::string labelName = {},
                std::vector<std::string> labelValues = {})
      : name(std::move(metric)),
        help(std::move(description)),
        label(std::move(labelName)),
        values(std::move(labelValues)),
        counts(std::max<size_t>(1, values.size())) {
    families.push_back(this);
  }
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;

  void operator++() { ++counts[0]; }
  // Adds `n` to the counter of the label's value at `which`.
  void add(size_t which, uint64_t n) { counts.at(which) += n; }

  const std::string name;  // "ombrelian_gateway_..._total"
  const std::string help;
  const std::string label;                // empty: one counter, no label
  const std::vector<std::string> values;  // the label's values, one counter each
  std::vector<uint64_t> counts;           // one per value
};

struct Metrics {
  Metrics() = default;
  Metrics(const Metrics&) = delete;  // its families point into it
  Metrics& operator=(const Metrics&) = delete;

  std::vector<const CounterFamily*> families;  // filled by the members below, in their order
  CounterFamily publicConnections{
      families, "ombrelian_gateway_public_connections_accepted_total",
      "Public connections admitted past the connection budgets (those refused count under "
      "ombrelian_gateway_refusals_total)."};
  CounterFamily streamsOpened{families, "ombrelian_gateway_streams_opened_total",
                              "Streams that carried a public request: announced for it with an "
                              "OPEN line, or ready ahead of it."};
  CounterFamily streamsFailed{
      families, "ombrelian_gateway_streams_failed_total",
      "Announced streams whose client opened no data connection in time (answered 502)."};
  CounterFamily requests{
      families,
      "ombrelian_gateway_requests_total",
      "Public requests by the class of their answer's status: the local server's as the "
      "gateway read it, or the gateway's own refusal (no such tunnel, too many waiting, no data "
      "connection or no answer, a head too large, invalid or late). Requests that got no answer "
      "head count nowhere.",
      "class",
      {"1xx", "2xx", "3xx", "4xx", "5xx"}};
  CounterFamily relayedBytes{
      families,
      "ombrelian_gateway_relayed_bytes_total",
      "Bytes relayed between visitors and tunnels, counted when each request's exchange ends "
      "(a WebSocket's when it closes).",
      "direction",
      {"to_local", "to_visitor"}};

  // Counts a request by its answer's status; 0 (no answer head came) counts nothing.
  void countAnswer(int status) {
    if (status >= 100 && status <= 599) requests.add(static_cast<size_t>(status / 100 - 1), 1);
  }
  // The same for one of the gateway's own answers, by the status of its "HTTP/1.1 404 ..." line.
  void countPage(std::string_view answer) {
    const size_t at = answer.find(' ') + 1;  // 0: no space
    if (at == 0 || answer.size() < at + 3) return;
    int status = 0;
    for (const char c : answer.substr(at, 3)) {
      if (c < '0' || c > '9') return;
      status = status * 10 + (c - '0');
    }
    countAnswer(status);
  }
  void countRelayed(uint64_t toLocal, uint64_t toVisitor) {
    relayedBytes.add(0, toLocal);
    relayedBytes.add(1, toVisitor);
  }
};

}  // namespace gateway
