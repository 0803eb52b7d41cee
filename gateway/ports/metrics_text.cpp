/*
 * Builds the whole metrics text by appending to one string, and keeps no state between calls. For
 * each declared statistic metricsText has addFamily write the two header lines, then addSample one
 * line per number. Refusals follow as a last family, with causeLabel turning each cause into its
 * label value.
 */
#include "ports/metrics_text.h"

#include <string_view>


namespace gateway {

namespace {

constexpr char kRefusals[] = "ombrelian_gateway_refusals_total";
constexpr char kRefusalsHelp[] =
    "Refusals by the cause the gateway's log names them by, its spaces written as underscores; "
    "a cause shows from its first refusal on.";
constexpr char kCauseLabel[] = "cause";

// Backslash and line feed escaped, as HELP text and label values need; `quote` escapes double
// quotes too, for label values.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  // A single pass, so a backslash added here is not escaped again: a line feed comes out as
  // backslash and n.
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

std::string causeLabel(std::string cause) {
  for (char& c : cause) {
    if (c == ' ') c = '_';
  }
  return cause;
}

}  // namespace

std::string metricsText(const Telemetry& telemetry) {
  std::string out;
  for (const Statistic& s : telemetry.statistics()) {
    const bool gauge = s.kind == Statistic::Kind::kGauge;
    addFamily(out, s.name, gauge ? "gauge" : "counter", s.help);
    // A read function takes precedence: its number is fetched now and counts is not looked at.
    if (s.read) {
      addSample(out, s.name, "", "", s.read());
    } else if (s.values.empty()) {
      addSample(out, s.name, "", "", s.counts.front());
    } else {
      // Values and counts share an index, so counts needs an entry for each value: with values 1xx
      // to 5xx, i = 3 writes the 4xx sample.
      for (size_t i = 0; i < s.values.size(); ++i)
        addSample(out, s.name, s.label, s.values[i], s.counts[i]);
    }
  }
  // Written even when no refusal was noted; the family then has headers and no sample.
  addFamily(out, kRefusals, "counter", kRefusalsHelp);
  for (const auto& [cause, count] : telemetry.refusals.noted())
    addSample(out, kRefusals, kCauseLabel, causeLabel(cause), count);
  return out;
}

}  // namespace gateway
