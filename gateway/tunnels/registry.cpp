#include "tunnels/registry.h"

#include "common/ascii.h"
#include "common/net.h"
#include "protocol/messages.h"
#include "tunnels/names.h"
#include "tunnels/secrets.h"

namespace gateway {

namespace {
constexpr int kRandomAttempts = 64;
constexpr char kDeniedLine[] = "ERROR authorization denied in the browser\n";
}  // namespace

std::optional<std::string> Registry::reserve(const std::shared_ptr<Tunnel>& tunnel,
                                             const std::string& requested) {
  std::string name;
  if (requested == "random") {
    for (int i = 0; i < kRandomAttempts && name.empty(); ++i) {
      std::string candidate = readableSubdomain();
      if (!tunnels_.contains(candidate)) name = std::move(candidate);
    }
    if (name.empty()) return "no free subdomain";
  } else {
    if (!isDnsLabel(requested)) return "subdomain is not a valid DNS label";
    name = asciiLower(requested);
    if (tunnels_.contains(name)) return "subdomain taken";
  }
  tunnel->subdomain = name;
  tunnels_.emplace(std::move(name), tunnel);
  return std::nullopt;
}

void Registry::activate(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->active = true;
  sendControlLine(tunnel, std::string(kSuccessKeyword) + tunnel->subdomain + "\n");
}

std::string Registry::awaitBrowser(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->sessionId = newSecretId();
  tunnel->formToken = newSecretId();
  sessions_[tunnel->sessionId] = tunnel;
  sendControlLine(tunnel, std::string(kPendingAuthKeyword) + tunnel->sessionId + "\n");
  return tunnel->sessionId;
}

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
  tunnel->sessionId.clear();
  return tunnel;
}

bool Registry::authorize(const std::string& sessionId) {
  const std::shared_ptr<Tunnel> tunnel = takeSession(sessionId);
  if (!tunnel) return false;
  activate(tunnel);
  return true;
}

bool Registry::deny(const std::string& sessionId) {
  const std::shared_ptr<Tunnel> tunnel = takeSession(sessionId);
  if (!tunnel) return false;
  sendControlLine(tunnel, kDeniedLine);
  tunnel->closeWhenSent = true;
  return true;
}

void Registry::closeAll() {
  for (auto& [name, tunnel] : tunnels_) closeQuietly(tunnel->control);
}

void Registry::remove(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->closed = true;
  tunnel->active = false;
  if (auto it = tunnels_.find(tunnel->subdomain); it != tunnels_.end() && it->second == tunnel)
    tunnels_.erase(it);
  if (!tunnel->sessionId.empty()) sessions_.erase(tunnel->sessionId);
  for (const std::string& id : tunnel->pendingStreams) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second.stream->wake.cancel();  // the request learns at once that no data will come
    streams_.erase(it);
  }
  tunnel->pendingStreams.clear();
}

std::shared_ptr<Tunnel> Registry::activeTunnel(const std::string& subdomain) const {
  auto it = tunnels_.find(asciiLower(subdomain));
  if (it == tunnels_.end() || !it->second->active) return nullptr;
  return it->second;
}

std::shared_ptr<PendingStream> Registry::openStream(const std::shared_ptr<Tunnel>& tunnel,
                                                    asio::any_io_executor executor) {
  auto stream = std::make_shared<PendingStream>(executor);
  do {
    stream->id = newSecretId();
  } while (streams_.contains(stream->id));
  streams_.emplace(stream->id, Waiting{stream, tunnel});
  tunnel->pendingStreams.insert(stream->id);
  sendControlLine(tunnel, std::string(kOpenKeyword) + stream->id + "\n");
  return stream;
}

std::shared_ptr<PendingStream> Registry::claimStream(const std::string& id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  std::shared_ptr<PendingStream> stream = std::move(it->second.stream);
  if (std::shared_ptr<Tunnel> tunnel = it->second.tunnel.lock()) tunnel->pendingStreams.erase(id);
  streams_.erase(it);
  return stream;
}

void Registry::dropStream(const std::shared_ptr<Tunnel>& tunnel, const std::string& id) {
  streams_.erase(id);
  tunnel->pendingStreams.erase(id);
}

}  // namespace gateway
