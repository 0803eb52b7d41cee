/*
 * Renders the gateway's state as metrics in the Prometheus text format, reading every number
 * afresh on each call. Gauges come first, then the counter families of `state.metrics`, then the
 * cluster's counters if the node has a cluster, and the refusals by cause last. Two tables pair
 * names and help texts with a way to reach the number, so a new gauge or cluster counter needs
 * only a new entry. Each family is written as its HELP and TYPE lines followed at once by its
 * samples, since the format wants the lines of one metric kept together.
 */
#include "admin/metrics_text.h"

#include <string_view>

#include "cluster/cluster.h"

namespace gateway {

namespace {

struct Gauge {
  const char* name;
  const char* help;
  // A plain function pointer, so an entry's lambda can capture nothing and reads only the State
  // passed to it.
  size_t (*value)(const State&);
};

// The entries follow `state.ready` and `state.publicBudget` unchecked, so both must be set before
// metrics are asked for.
const Gauge kGauges[] = {
    {"ombrelian_gateway_tunnels",
     "Tunnels now, registered or waiting for the browser (what -max-tunnels bounds).",
     [](const State& state) { return state.registry.tunnelCount(); }},
    {"ombrelian_gateway_waiting_sessions",
     "Tunnels now waiting for the Authorize or Deny button of their authorization page.",
     [](const State& state) { return state.registry.waitingForBrowserCount(); }},
    {"ombrelian_gateway_waiting_streams",
     "Announced streams now waiting for their data connection, ready ones among them.",
     [](const State& state) { return state.registry.pendingCount(); }},
    {"ombrelian_gateway_ready_streams",
     "Streams announced ahead of demand and not yet taken by a request (what "
     "-max-ready-streams bounds).",
     [](const State& state) { return state.ready->total(); }},
    {"ombrelian_gateway_public_connections",
     "Public connections open now, visitors' and the authorization page's (what -max-public "
     "bounds).",
     [](const State& state) { return state.publicBudget->inUse(); }},
};

// A node of a cluster's own counters, shown only on such a node.
struct ClusterCounter {
  const char* name;
  const char* help;
  // Names a field without an object; `metricsText` applies it to the counters of the cluster at
  // hand.
  uint64_t ClusterCounters::*count;
};

const ClusterCounter kClusterCounters[] = {
    {"ombrelian_gateway_lease_renewals_total",
     "Keep-alives of this node's lease that the cluster's store answered with time left.",
     &ClusterCounters::leaseRenewals},
    {"ombrelian_gateway_lease_renewal_failures_total",
     "Keep-alives of this node's lease that failed or found the lease gone.",
     &ClusterCounters::leaseRenewalFailures},
    {"ombrelian_gateway_fencings_total",
     "Times this node ended its tunnels because it could not renew its lease in time.",
     &ClusterCounters::fencings},
    {"ombrelian_gateway_forwarded_requests_total",
     "Public streams carried to the node that holds their tunnel.",
     &ClusterCounters::forwardedRequests},
    {"ombrelian_gateway_forwarded_data_connections_total",
     "Data connections that reached this node and were passed on to the node of their stream.",
     &ClusterCounters::forwardedDataConnections},
};

constexpr char kRefusals[] = "ombrelian_gateway_refusals_total";
constexpr char kRefusalsHelp[] =
    "Refusals by the cause the gateway's log names them by, its spaces written as underscores; "
    "a cause shows from its first refusal on.";
constexpr char kCauseLabel[] = "cause";

// Backslash and line feed escaped, as HELP text and label values need; `quote` escapes double
// quotes too, for label values.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  // One pass over the input, so a backslash added here is not escaped again: a\"b becomes a\\\"b
  // with `quote` set and a\\"b without it.
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// Call once per family, before its samples. Only the help is escaped; name and type go out as they
// are and must already be valid.
void addFamily(std::string& out, std::string_view name, std::string_view type,
               std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += escaped(help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One sample line; `label` empty for a metric without labels.
void addSample(std::string& out, std::string_view name, std::string_view label,
               std::string_view value, uint64_t number) {
  out += name;
  if (!label.empty()) {
    out += '{';
    out += label;
    out += "=\"";
    out += escaped(value, true);
    out += "\"}";
  }
  out += ' ';
  out += std::to_string(number);
  out += '\n';
}

// Works on its own copy, so the noted cause keeps its spaces. Causes that differ only in space
// against underscore would end up as two samples with the same label.
std::string causeLabel(std::string cause) {
  for (char& c : cause) {
    if (c == ' ') c = '_';
  }
  return cause;
}

}  // namespace

std::string metricsText(const State& state) {
  std::string out;
  for (const Gauge& gauge : kGauges) {
    addFamily(out, gauge.name, "gauge", gauge.help);
    addSample(out, gauge.name, "", "", gauge.value(state));
  }
  for (const CounterFamily* family : state.metrics.families) {
    addFamily(out, family->name, "counter", family->help);
    // Without label values the family's one number is `counts.front()`, so `counts` may not be
    // empty here; with them, `counts[i]` belongs to `values[i]`.
    if (family->values.empty()) addSample(out, family->name, "", "", family->counts.front());
    for (size_t i = 0; i < family->values.size(); ++i)
      addSample(out, family->name, family->label, family->values[i], family->counts[i]);
  }
  if (state.cluster) {
    for (const ClusterCounter& counter : kClusterCounters) {
      addFamily(out, counter.name, "counter", counter.help);
      addSample(out, counter.name, "", "", state.cluster->counters.*counter.count);
    }
  }
  // Written even when no refusal is noted, which leaves a family with a header and no samples.
  addFamily(out, kRefusals, "counter", kRefusalsHelp);
  for (const auto& [cause, count] : state.refusals.noted())
    addSample(out, kRefusals, kCauseLabel, causeLabel(cause), count);
  return out;
}

}  // namespace gateway
