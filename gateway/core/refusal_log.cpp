/*
 * Limits the log to one line per cause and interval while counting every refusal noted. note()
 * turns a cause into its text, raises that text's total and lets admit() decide whether a line is
 * written now. Both maps are keyed by the text, so one reason with two qualifiers makes two causes
 * with separate totals and intervals. Nothing here locks, so calls must stay on one thread.
 */
#include "core/refusal_log.h"

#include <array>
#include <utility>

#include "common/log.h"

namespace gateway {

namespace {

// Each cause's text; "{}" stands for the qualifier.
constexpr auto kCauseTexts = std::to_array<std::pair<Refusal, std::string_view>>({
    {Refusal::kConnectionBudget, "{} connection budget"},
    {Refusal::kConnectionsPerAddress, "{} connections per address"},
    {Refusal::kProxyHeader, "proxy header"},
    {Refusal::kFraming, "framing"},
    {Refusal::kHostDisagrees, "hosts disagree"},
    {Refusal::kNoSuchTunnel, "no such tunnel"},
    {Refusal::kWaitingStreams, "waiting streams"},
    {Refusal::kQueuedRequests, "queued requests"},
    {Refusal::kStaleReadyStream, "stale ready stream"},
    {Refusal::kStaleKeptStream, "stale kept stream"},
    {Refusal::kIdleBody, "idle body"},
    {Refusal::kIdleAnswer, "idle answer"},
    {Refusal::kIdleRelay, "idle relay"},
    {Refusal::kTlsHandshakeTime, "TLS handshake time"},
    {Refusal::kTlsUnknownName, "TLS unknown name"},
    {Refusal::kTlsHandshake, "TLS handshake: {}"},
    {Refusal::kHttp2Frames, "HTTP/2 frames: {}"},
    {Refusal::kHandshakeRoom, "handshake room"},
    {Refusal::kFirstLine, "first line"},
    {Refusal::kUnknownCommand, "unknown command"},
    {Refusal::kUnknownStream, "unknown stream"},
    {Refusal::kNoToken, "no token"},
    {Refusal::kUnacceptedToken, "unaccepted token"},
    {Refusal::kTunnelCount, "tunnel count"},
    {Refusal::kTunnelsPerAddress, "tunnels per address"},
    {Refusal::kSubdomainTaken, "subdomain taken"},
    {Refusal::kReservedSubdomain, "reserved subdomain"},
    {Refusal::kKeptSubdomain, "kept subdomain"},
    {Refusal::kNoFreeSubdomain, "no free subdomain"},
    {Refusal::kInvalidSubdomain, "invalid subdomain"},
    {Refusal::kSubdomainTakenInCluster, "subdomain taken in the cluster"},
    {Refusal::kClusterStore, "cluster store"},
    {Refusal::kRouteLookups, "route lookups"},
    {Refusal::kNodeNameHeldElsewhere, "node name held by another process"},
    {Refusal::kFormToken, "form token"},
    {Refusal::kNodeProof, "node proof"},
    {Refusal::kNodeProofRoom, "node proof room"},
    {Refusal::kPassedDataConnection, "passed data connection"},
    {Refusal::kUpgradeStranger, "upgrade from another user"},
    {Refusal::kUpgradeRequest, "upgrade request"},
    {Refusal::kTunnelRecord, "tunnel record"},
    {Refusal::kPassedBackStream, "stream passed back"},
    {Refusal::kStreamAskedOfNext, "stream asked of the next gateway"},
    {Refusal::kTunnelNotKept, "tunnel not kept"},
    {Refusal::kStoredTunnel, "stored tunnel"},
    {Refusal::kPassOnRoom, "pass-on room"},
});

}  // namespace

// With the qualifier "public TLS", "{} connection budget" becomes "public TLS connection budget".
// A text without "{}" leaves the qualifier out.
std::string causeText(const RefusalCause& cause) {
  for (const auto& [reason, text] : kCauseTexts) {
    if (reason != cause.reason) continue;
    std::string out(text);
    if (const size_t at = out.find("{}"); at != std::string::npos)
      out.replace(at, 2, cause.qualifier);
    return out;
  }
  return "unnamed refusal";  // every enumerator has its text above
}

void RefusalLog::note(const RefusalCause& cause, const std::string& line) {
  const std::string text = causeText(cause);
  // Counted before admit() decides, so the total includes refusals that write no line.
  ++noted_[text];
  if (std::optional<std::string> written = admit(text, line, Clock::now())) logLine(*written);
}

// Takes the time as an argument and leaves noted_ alone. With a 60 second interval, refusals at 0,
// 10, 50 and 60 seconds give a line at 0, nothing at 10 and 50, and at 60 a line that reports 2
// more, since an age equal to the interval is no longer below it.
std::optional<std::string> RefusalLog::admit(const std::string& cause, const std::string& line,
                                             Clock::time_point now) {
  auto [it, isNew] = causes_.try_emplace(cause);
  Seen& seen = it->second;
  // A new entry's time is still the clock's epoch, which may lie less than an interval back, so
  // isNew has to be asked first or a first refusal could go unlogged.
  if (!isNew && now - seen.logged < interval_) {
    ++seen.unlogged;
    return std::nullopt;
  }
  std::string text = line;
  // A known cause with nothing unlogged since its last line gets the line as it is, without an
  // addition.
  if (seen.unlogged > 0)
    text += " (" + std::to_string(seen.unlogged) + " more " + cause +
            " refusals since the last such line)";
  else if (isNew)
    text += " (more " + cause + " refusals are counted, not logged one by one)";
  // The interval runs from the last written line, not from the last refusal, so a steady flood
  // still gets a line each interval.
  seen.logged = now;
  seen.unlogged = 0;
  return text;
}

}  // namespace gateway
