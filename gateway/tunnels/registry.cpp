#include "tunnels/registry.h"

#include "common/ascii.h"
#include "common/net.h"
#include "protocol/messages.h"
#include "core/durations.h"
#include "tunnels/names.h"
#include "core/secrets.h"

namespace gateway {

namespace {
constexpr int kRandomAttempts = 64;
constexpr char kDeniedLine[] = "ERROR authorization denied in the browser\n";
constexpr char kDeniedReason[] = "denied in the browser";
constexpr char kExpiredLineStart[] =
    "ERROR authorization link expired: nobody authorized this tunnel within ";
constexpr char kExpiredLineEnd[] = "; start the client again for a new link\n";
constexpr char kExpiredReason[] = "its authorization link expired after ";
constexpr char kTakenRefusal[] = "subdomain taken";
constexpr char kInvalidRefusal[] = "subdomain is not a valid DNS label";
constexpr char kNoFreeRefusal[] = "no free subdomain";
constexpr char kReservedRefusal[] = "subdomain reserved for another token";
constexpr char kKeptRefusal[] = "subdomain kept for the client whose tunnel just ended, for up to ";
constexpr char kTokenRemoved[] = "its token was removed from the tokens file";
constexpr char kNameReservedNow[] = "its name is now reserved for another token";
}  // namespace

Registry::Registry(NameRules rules)
    : reserved_(std::move(rules.reserved)),
      streamIds_(std::move(rules.streamIds)),
      kept_(rules.grace, rules.mostKept),
      keptRefusal_(kKeptRefusal + durationText(rules.grace)) {}

// A name in use is refused whoever asks, even the token it is reserved for. An empty token never
// matches in tokenAccepted, so a client without one is refused reserved and kept names alike.
std::optional<NameRefusal> Registry::refusalOfName(const std::string& name,
                                                   const std::string& token) {
  if (tunnels_.contains(name)) return NameRefusal{Refusal::kSubdomainTaken, kTakenRefusal};
  if (auto owner = reserved_.find(name); owner != reserved_.end()) {
    if (!tokenAccepted(token, {owner->second}))
      return NameRefusal{Refusal::kReservedSubdomain, kReservedRefusal};
  }
  if (const std::string* keeper = kept_.holder(name, std::chrono::steady_clock::now())) {
    if (!tokenAccepted(token, {*keeper})) return NameRefusal{Refusal::kKeptSubdomain, keptRefusal_};
  }
  return std::nullopt;
}

// Each refusal returns before the tunnel, the name map or the source count changes, so a refused
// tunnel has nothing to undo.
std::optional<NameRefusal> Registry::reserve(const std::shared_ptr<Tunnel>& tunnel,
                                             const std::string& requested) {
  std::string name;
  if (requested == "random") {
    // A generated name is never one that is reserved or kept, whoever asks.
    for (int i = 0; i < kRandomAttempts && name.empty(); ++i) {
      std::string candidate = readableSubdomain();
      // The empty token matches no owner or keeper, even if the asking tunnel's own token would.
      if (!refusalOfName(candidate, "")) name = std::move(candidate);
    }
    if (name.empty()) return NameRefusal{Refusal::kNoFreeSubdomain, kNoFreeRefusal};
  } else {
    if (!isDnsLabel(requested))
      return NameRefusal{Refusal::kInvalidSubdomain, kInvalidRefusal};
    // Map keys are lower case, as activeTunnel() looks them up: "Demo" and "demo" are one name.
    name = asciiLower(requested);
    if (std::optional<NameRefusal> refusal = refusalOfName(name, tunnel->token)) return refusal;
    kept_.release(name);  // its own token took it back
  }
  // Copied before the next line moves the name away. That emplace always inserts, as
  // refusalOfName() has just found the name free.
  tunnel->subdomain = name;
  tunnels_.emplace(std::move(name), tunnel);
  // Paired with one giveBack(), in remove() or unreserve(), whichever erases the map entry.
  bySource_.take(tunnel->source);
  return std::nullopt;
}

std::vector<std::shared_ptr<Tunnel>> Registry::registeredTunnels() const {
  std::vector<std::shared_ptr<Tunnel>> registered;
  for (const auto& [name, tunnel] : tunnels_) {
    if (tunnel->active) registered.push_back(tunnel);
  }
  return registered;
}

std::vector<std::shared_ptr<Tunnel>> Registry::waitingTunnels() const {
  std::vector<std::shared_ptr<Tunnel>> waiting;
  for (const auto& [name, tunnel] : tunnels_) {
    if (!tunnel->active && !tunnel->sessionId.empty()) waiting.push_back(tunnel);
  }
  return waiting;
}

size_t Registry::tunnelsFrom(const std::string& source) const { return bySource_.of(source); }

// The gauges keep `this` and read the sizes when called, so the registry must live as long as they
// can be read.
void Registry::declareStatistics(Telemetry& telemetry) const {
  telemetry.gauge("ombrelian_gateway_tunnels",
                  "Tunnels now, registered or waiting for the browser (what -max-tunnels bounds).",
                  [this] { return tunnelCount(); });
  telemetry.gauge("ombrelian_gateway_waiting_sessions",
                  "Tunnels now waiting for the Authorize or Deny button of their authorization page.",
                  [this] { return waitingForBrowserCount(); });
  telemetry.gauge("ombrelian_gateway_waiting_streams",
                  "Announced streams now waiting for their data connection, ready ones among them.",
                  [this] { return pendingCount(); });
}

void Registry::activate(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->active = true;
  sendControlLine(tunnel, std::string(kSuccessKeyword) + tunnel->subdomain + "\n");
  if (onActivated_) onActivated_(tunnel);
}

std::string Registry::awaitBrowser(const std::shared_ptr<Tunnel>& tunnel,
                                   std::chrono::milliseconds wait) {
  tunnel->sessionId = newSecretId();
  tunnel->formToken = newSecretId();
  sessions_[tunnel->sessionId] = tunnel;
  sendControlLine(tunnel, std::string(kPendingAuthKeyword) + tunnel->sessionId + "\n");
  expireAfter(tunnel, wait, wait);
  return tunnel->sessionId;
}

void Registry::resumeBrowserWait(const std::shared_ptr<Tunnel>& tunnel, std::string sessionId,
                                 std::string formToken, std::chrono::milliseconds left,
                                 std::chrono::milliseconds wait) {
  tunnel->sessionId = std::move(sessionId);
  tunnel->formToken = std::move(formToken);
  sessions_[tunnel->sessionId] = tunnel;
  expireAfter(tunnel, left, wait);
}

void Registry::expireAfter(const std::shared_ptr<Tunnel>& tunnel, std::chrono::milliseconds left,
                           std::chrono::milliseconds wait) {
  tunnel->browserWait.expires_after(left);
  // The tunnel's end cancels the timer, and a cancelled wait touches nothing; the registry
  // outlives every tunnel's task.
  tunnel->browserWait.async_wait([this, session = tunnel->sessionId, wait](asio::error_code ec) {
    if (!ec) expire(session, wait);
  });
}

void Registry::expire(const std::string& sessionId, std::chrono::milliseconds wait) {
  const std::shared_ptr<Tunnel> tunnel = takeSession(sessionId);
  // A timer that has already fired can't be cancelled, so its handler may run after the session
  // was answered. The session is gone by then, and the client gets no second line.
  if (!tunnel) return;
  const std::string waited = durationText(wait);
  sendControlLine(tunnel, kExpiredLineStart + waited + kExpiredLineEnd);
  tunnel->closeWhenSent = true;
  tunnel->closingReason = kExpiredReason + waited;
}

// Looks without ending the session, so the page can be shown before a button is pressed. A tunnel
// already closed counts as no session.
std::shared_ptr<Tunnel> Registry::waitingTunnel(const std::string& sessionId) const {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<Tunnel> tunnel = it->second.lock();
  if (!tunnel || tunnel->closed) return nullptr;
  return tunnel;
}

std::shared_ptr<Tunnel> Registry::takeSession(const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<Tunnel> tunnel = it->second.lock();
  sessions_.erase(it);  // a session is answered once
  if (!tunnel || tunnel->closed) return nullptr;
  // An empty id means "not waiting" to remove() and closeSettled(). The latter therefore passes
  // over a denied or expired tunnel, whose connection already ends once its ERROR line is out.
  tunnel->sessionId.clear();
  tunnel->browserWait.cancel();
  return tunnel;
}

bool Registry::authorize(const std::string& sessionId) {
  const std::shared_ptr<Tunnel> tunnel = takeSession(sessionId);
  if (!tunnel) return false;
  activate(tunnel);
  return true;
}

// The tunnel stays in tunnels_ with its name taken until remove(). As it was never active, the
// name is then not kept for its token.
bool Registry::deny(const std::string& sessionId) {
  const std::shared_ptr<Tunnel> tunnel = takeSession(sessionId);
  if (!tunnel) return false;
  sendControlLine(tunnel, kDeniedLine);
  tunnel->closeWhenSent = true;
  tunnel->closingReason = kDeniedReason;
  return true;
}

// Erases nothing, so the iteration stays valid; entries leave through remove().
void Registry::closeAll() {
  for (auto& [name, tunnel] : tunnels_) closeQuietly(tunnel->control);
}

size_t Registry::applyCredentials(const TokenDigests& accepted, ReservedNames reserved) {
  reserved_ = std::move(reserved);
  kept_.releaseWhere([&](const std::string& token) { return !accepted.contains(token); });
  size_t ended = 0;
  for (auto& [name, tunnel] : tunnels_) {
    const char* why = nullptr;
    if (!tunnel->token.empty() && !accepted.contains(tunnel->token)) why = kTokenRemoved;
    else if (auto owner = reserved_.find(name);
             owner != reserved_.end() && !tokenAccepted(tunnel->token, {owner->second}))
      why = kNameReservedNow;
    if (!why || tunnel->closed || tunnel->closeWhenSent) continue;
    // Nothing is kept for it: its token is gone, or the name is another token's now. The
    // client reads nothing but OPEN lines once registered, so the end of its connection is all
    // it is told.
    tunnel->token.clear();
    tunnel->closeWhenSent = true;
    tunnel->closingReason = why;
    endConnection(tunnel->control);
    ++ended;
  }
  return ended;
}

void Registry::closeSettled() {
  for (auto& [name, tunnel] : tunnels_) {
    if (tunnel->active || !tunnel->sessionId.empty()) closeQuietly(tunnel->control);
  }
}

void Registry::remove(const std::shared_ptr<Tunnel>& tunnel) {
  // Read before the flag is cleared below, because it decides whether the name is kept.
  const bool wasActive = tunnel->active;
  tunnel->closed = true;
  tunnel->active = false;
  // The pointer check matters when the name has since gone to another tunnel: a late or repeated
  // call must neither free that one's name nor give the source back twice.
  if (auto it = tunnels_.find(tunnel->subdomain); it != tunnels_.end() && it->second == tunnel) {
    tunnels_.erase(it);
    bySource_.giveBack(tunnel->source);
    // A tunnel with a token gets its name back after a blip; one without has nothing to prove
    // that a later client is the same, so its name is free at once.
    if (wasActive && !tunnel->token.empty())
      kept_.hold(tunnel->subdomain, tunnel->token, std::chrono::steady_clock::now());
  }
  tunnel->browserWait.cancel();
  if (!tunnel->sessionId.empty()) sessions_.erase(tunnel->sessionId);
  for (const std::string& id : tunnel->pendingStreams) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    // Cancelling only queues the waiter, which resumes after this method is done and finds the
    // tunnel closed and its stream without data.
    it->second.stream->wake.cancel();  // the request learns at once that no data will come
    streams_.erase(it);
  }
  tunnel->pendingStreams.clear();
}

void Registry::unreserve(const std::shared_ptr<Tunnel>& tunnel) {
  auto it = tunnels_.find(tunnel->subdomain);
  if (it == tunnels_.end() || it->second != tunnel) return;
  tunnels_.erase(it);
  bySource_.giveBack(tunnel->source);
  // With the name cleared, a later remove() finds no entry and does not give the source back
  // again.
  tunnel->subdomain.clear();
}

std::shared_ptr<Tunnel> Registry::activeTunnel(const std::string& subdomain) const {
  auto it = tunnels_.find(asciiLower(subdomain));
  if (it == tunnels_.end() || !it->second->active) return nullptr;
  return it->second;
}

std::shared_ptr<Tunnel> Registry::tunnelNamed(const std::string& subdomain) const {
  auto it = tunnels_.find(asciiLower(subdomain));
  return it == tunnels_.end() ? nullptr : it->second;
}

std::shared_ptr<PendingStream> Registry::openStream(const std::shared_ptr<Tunnel>& tunnel,
                                                    asio::any_io_executor executor) {
  auto stream = std::make_shared<PendingStream>(executor);
  do {
    stream->id = newStreamId(streamIds_);
  } while (streams_.contains(stream->id));
  streams_.emplace(stream->id, Waiting{stream, tunnel});
  tunnel->pendingStreams.insert(stream->id);
  if (tunnel->announceThroughNext)
    tunnel->announceThroughNext(stream->id);
  else
    sendControlLine(tunnel, std::string(kOpenKeyword) + stream->id + "\n");
  return stream;
}

// Once claimed, the stream is out of remove()'s reach: the tunnel's end no longer cancels its wake
// timer.
std::shared_ptr<PendingStream> Registry::claimStream(const std::string& id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  std::shared_ptr<PendingStream> stream = std::move(it->second.stream);
  if (std::shared_ptr<Tunnel> tunnel = it->second.tunnel.lock()) tunnel->pendingStreams.erase(id);
  streams_.erase(it);
  return stream;
}

// Harmless for an id already gone, as when a request resumes after remove() cleared the tunnel's
// streams.
void Registry::dropStream(Tunnel& tunnel, const std::string& id) {
  streams_.erase(id);
  tunnel.pendingStreams.erase(id);
}

}  // namespace gateway
