// Who is where: tunnels by subdomain (and how many come from each source address), names kept
// for a token, browser sessions waiting for the Authorize button until their time runs out,
// and public requests announced with OPEN and waiting for their data connection. Used from the
// gateway's one io_context thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/refusal_log.h"
#include "core/secrets.h"
#include "core/telemetry.h"
#include "limits/source_counts.h"
#include "tunnels/name_holds.h"
#include "tunnels/pending_stream.h"
#include "tunnels/reserved_names.h"
#include "tunnels/stream_ids.h"
#include "tunnels/tunnel.h"

namespace gateway {

// Which names a tunnel may take besides free ones: names reserved for a token, and the names of
// tunnels that registered with a token, kept for that token for `grace` after they end.
struct NameRules {
  ReservedNames reserved;
  std::chrono::milliseconds grace{0};
  size_t mostKept = 1024;  // names kept at once; past it the oldest is freed early
  // A node of a cluster names itself in every stream id, with a tag that proves it, so that a
  // data connection that reaches another node tells it where the stream waits.
  StreamIdRules streamIds;
};

// Why a tunnel did not get the name it asked for.
struct NameRefusal {
  Refusal cause;       // for the refusal log and the decisions of whoever asked
  std::string reason;  // the text of the client's ERROR line
};

class Registry {
 public:
  explicit Registry(NameRules rules = {});
  // Its sessions' timers call back into it: it stays where it is.
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Reserves the requested subdomain ("random": a free generated one) for the tunnel, which
  // counts for tunnel->source from now on. A name reserved or kept for a token goes only to a
  // tunnel whose tunnel->token is that token. Returns the refusal, or nothing when the tunnel
  // now holds tunnel->subdomain.
  std::optional<NameRefusal> reserve(const std::shared_ptr<Tunnel>& tunnel,
                                     const std::string& requested);

  // Marks the tunnel registered and sends SUCCESS.
  void activate(const std::shared_ptr<Tunnel>& tunnel);
  // Called as each tunnel registers, at once or from the browser, once its SUCCESS is queued.
  void onActivated(std::function<void(const std::shared_ptr<Tunnel>&)> call) {
    onActivated_ = std::move(call);
  }

  // Makes the tunnel wait for the browser for at most `wait`; past it the client gets an ERROR
  // line and its connection ends. Returns the session id of its authorization link.
  std::string awaitBrowser(const std::shared_ptr<Tunnel>& tunnel, std::chrono::milliseconds wait);

  // Makes a tunnel taken over from the previous process wait for the browser again, under the
  // session and form token it had there, for the `left` of its wait; its client got PENDING_AUTH
  // from that process. `wait` is the whole wait, which the expiry's ERROR line names.
  void resumeBrowserWait(const std::shared_ptr<Tunnel>& tunnel, std::string sessionId,
                         std::string formToken, std::chrono::milliseconds left,
                         std::chrono::milliseconds wait);

  // The tunnel that waits under this session, if any.
  std::shared_ptr<Tunnel> waitingTunnel(const std::string& sessionId) const;

  // Registers the session's tunnel; false when there is no such session (any more).
  bool authorize(const std::string& sessionId);

  // Refuses the session's tunnel: its client gets an ERROR line, then the connection ends.
  // False when there is no such session (any more).
  bool deny(const std::string& sessionId);

  // Ends every tunnel by closing its control connection.
  void closeAll();

  // Goes by reloaded credentials: the reserved names become `reserved`, names kept for a token
  // that `accepted` lacks are free, and every tunnel whose token `accepted` lacks, or whose name
  // is now reserved for another token, ends with the reason in its log line, its name freed
  // rather than kept. Returns how many tunnels end.
  size_t applyCredentials(const TokenDigests& accepted, ReservedNames reserved);

  // Ends every registered tunnel and every one waiting for the browser; one whose registration
  // is still under way is left to finish it, which then refuses it with its ERROR line.
  void closeSettled();

  // Forgets the tunnel: frees its session, turns away its waiting requests, and frees its
  // subdomain, or keeps it for the tunnel's token when it was registered with one.
  void remove(const std::shared_ptr<Tunnel>& tunnel);

  // Frees the name that reserve() gave the tunnel, which goes on (to be refused, or to reserve
  // another name): nothing is kept for its token.
  void unreserve(const std::shared_ptr<Tunnel>& tunnel);

  // The registered tunnel for a subdomain (compared in lower case), if any.
  std::shared_ptr<Tunnel> activeTunnel(const std::string& subdomain) const;
  // The tunnel that holds the subdomain here, registered or not yet, if any.
  std::shared_ptr<Tunnel> tunnelNamed(const std::string& subdomain) const;

  // Announces a new stream on the tunnel with a fresh unguessable id.
  std::shared_ptr<PendingStream> openStream(const std::shared_ptr<Tunnel>& tunnel,
                                            asio::any_io_executor executor);

  // Takes the waiting stream with this id out of the registry: each id pairs at most once.
  std::shared_ptr<PendingStream> claimStream(const std::string& id);

  // Forgets a stream that stopped waiting (timed out, or its public side went away).
  void dropStream(Tunnel& tunnel, const std::string& id);

  // The registered tunnels, in no order.
  std::vector<std::shared_ptr<Tunnel>> registeredTunnels() const;
  // The tunnels waiting for the browser, in no order.
  std::vector<std::shared_ptr<Tunnel>> waitingTunnels() const;

  size_t tunnelCount() const { return tunnels_.size(); }
  // Tunnels, registered or waiting, whose source address counts as `source`.
  size_t tunnelsFrom(const std::string& source) const;
  size_t pendingCount() const { return streams_.size(); }
  size_t waitingForBrowserCount() const { return sessions_.size(); }

  // Its gauges: the tunnels, those waiting for the browser, the streams waiting for DATA.
  void declareStatistics(Telemetry& telemetry) const;

 private:
  // Ends the waiting session: its tunnel, when it is still open, else none.
  std::shared_ptr<Tunnel> takeSession(const std::string& sessionId);
  // Ends the session after `left`, saying that nobody answered within `wait`.
  void expireAfter(const std::shared_ptr<Tunnel>& tunnel, std::chrono::milliseconds left,
                   std::chrono::milliseconds wait);
  // Refuses the session's tunnel because nobody answered within `wait`.
  void expire(const std::string& sessionId, std::chrono::milliseconds wait);
  // Why a tunnel with `token` may not take the valid, lower-case `name`; nothing when it may.
  std::optional<NameRefusal> refusalOfName(const std::string& name, const std::string& token);

  ReservedNames reserved_;
  StreamIdRules streamIds_;
  NameHolds kept_;
  std::string keptRefusal_;  // names the grace period
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;  // reserved subdomains
  SourceCounts bySource_;  // tunnels per counted source address
  std::unordered_map<std::string, std::weak_ptr<Tunnel>> sessions_;
  struct Waiting {
    std::shared_ptr<PendingStream> stream;
    std::weak_ptr<Tunnel> tunnel;
  };
  std::unordered_map<std::string, Waiting> streams_;
  std::function<void(const std::shared_ptr<Tunnel>&)> onActivated_;
};

}  // namespace gateway
