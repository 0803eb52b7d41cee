// A log of refusals that writes one line per cause and then a count, never one line per refused
// connection, so that a flood cannot flood the log. Causes are one enum: its text is the log's
// and the admin listener's label, and code that must tell refusals apart compares the enum. Used
// on the gateway's io_context thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

enum class Refusal {
  // Listeners: a connection over its side's budget (the qualifier names the side, "public TLS").
  kConnectionBudget,
  kConnectionsPerAddress,
  kProxyHeader,  // a trusted front's connection without a valid PROXY header
  // The public side.
  kFraming,
  kHostDisagrees,  // an absolute-form target and the Host header name two hosts
  kNoSuchTunnel,
  kWaitingStreams,
  kQueuedRequests,  // a burst past the waiting bound met the bound of its queue
  kStaleReadyStream,
  kStaleKeptStream,
  kIdleBody,
  kIdleAnswer,  // the visitor took no byte of its answer
  kIdleRelay,
  kTlsHandshakeTime,
  kTlsUnknownName,
  kTlsHandshake,  // the qualifier is OpenSSL's reason
  kHttp2Frames,   // an HTTP/2 connection closed for its frames; the qualifier says why
  // The tunnel clients' port.
  kHandshakeRoom,
  kFirstLine,
  kUnknownCommand,
  kUnknownStream,
  kNoToken,
  kUnacceptedToken,
  kTunnelCount,
  kTunnelsPerAddress,
  kSubdomainTaken,
  kReservedSubdomain,
  kKeptSubdomain,
  kNoFreeSubdomain,
  kInvalidSubdomain,
  kSubdomainTakenInCluster,
  kClusterStore,
  kRouteLookups,  // a visitor's name not asked of the store: too many lookups under way
  kNodeNameHeldElsewhere,
  // The authorization page.
  kFormToken,
  // Between nodes.
  kNodeProof,
  kNodeProofRoom,  // an unproven node-to-node connection made room for a newer one
  kPassedDataConnection,
  kPassOnRoom,  // a data connection on its way to another node made room for a newer one
  // Upgrades in place.
  kUpgradeStranger,   // the handover socket's peer runs as another user
  kUpgradeRequest,    // a request that is not one, or a second while one is under way
  kTunnelRecord,      // the next process could not parse a tunnel's record
  kPassedBackStream,  // a data connection the next process passed back names no waiting stream
  kStreamAskedOfNext,  // a stream one process asked the next to announce could not be
                       // announced
  // The service manager's store.
  kTunnelNotKept,  // a registered tunnel's connection the manager does not keep
  kStoredTunnel,   // a descriptor stored under a tunnel's name that is no tunnel's
};

// A refusal's cause as the log and the metrics name it: the reason, and for some reasons a
// qualifier that is part of the cause ("public" connection budget, the TLS handshake's error).
struct RefusalCause {
  RefusalCause(Refusal r, std::string q = {}) : reason(r), qualifier(std::move(q)) {}
  Refusal reason;
  std::string qualifier;
};

// "no such tunnel", "public TLS connection budget", "TLS handshake: wrong version number".
std::string causeText(const RefusalCause& cause);

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration interval = std::chrono::seconds(60)) : interval_(interval) {}

  // Logs `line` when its cause was not logged within the interval, adding how many refusals of
  // that cause went unlogged since; otherwise only counts it.
  void note(const RefusalCause& cause, const std::string& line);
  // The same for a cause by its text, without the log: the line to write, if any.
  std::optional<std::string> admit(const std::string& cause, const std::string& line,
                                   Clock::time_point now);
  // How many refusals of each cause (by its text) were noted so far, logged or not.
  const std::map<std::string, uint64_t>& noted() const { return noted_; }

 private:
  struct Seen {
    Clock::time_point logged;
    uint64_t unlogged = 0;
  };
  Clock::duration interval_;
  std::map<std::string, Seen> causes_;  // a handful of fixed causes
  std::map<std::string, uint64_t> noted_;
};

}  // namespace gateway
