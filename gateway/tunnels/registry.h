// Who is where: tunnels by subdomain, browser sessions waiting for the Authorize button, and
// public requests announced with OPEN and waiting for their data connection. Used from the
// gateway's one io_context thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "tunnels/tunnel.h"

namespace gateway {

// A public request waiting for the data connection that carries its stream.
struct PendingStream {
  explicit PendingStream(asio::any_io_executor executor) : wake(executor) {}
  std::string id;
  asio::steady_timer wake;                   // cancelled when the data side arrives or gives up
  std::optional<asio::ip::tcp::socket> data;  // set on pairing
  std::string fromData;                      // bytes that came right behind the DATA line
};

class Registry {
 public:
  // Reserves the requested subdomain ("random": a free generated one) for the tunnel. Returns
  // the refusal reason, or nothing when the tunnel now holds tunnel->subdomain.
  std::optional<std::string> reserve(const std::shared_ptr<Tunnel>& tunnel,
                                     const std::string& requested);

  // Marks the tunnel registered and sends SUCCESS.
  void activate(const std::shared_ptr<Tunnel>& tunnel);

  // Makes the tunnel wait for the browser; returns the session id of its authorization link.
  std::string awaitBrowser(const std::shared_ptr<Tunnel>& tunnel);

  // The tunnel that waits under this session, if any.
  std::shared_ptr<Tunnel> waitingTunnel(const std::string& sessionId) const;

  // Registers the session's tunnel; false when there is no such session (any more).
  bool authorize(const std::string& sessionId);

  // Refuses the session's tunnel: its client gets an ERROR line, then the connection ends.
  // False when there is no such session (any more).
  bool deny(const std::string& sessionId);

  // Ends every tunnel by closing its control connection.
  void closeAll();

  // Forgets the tunnel: frees its subdomain and session and turns away its waiting requests.
  void remove(const std::shared_ptr<Tunnel>& tunnel);

  // The registered tunnel for a subdomain (compared in lower case), if any.
  std::shared_ptr<Tunnel> activeTunnel(const std::string& subdomain) const;

  // Announces a new stream on the tunnel with a fresh unguessable id.
  std::shared_ptr<PendingStream> openStream(const std::shared_ptr<Tunnel>& tunnel,
                                            asio::any_io_executor executor);

  // Takes the waiting stream with this id out of the registry: each id pairs at most once.
  std::shared_ptr<PendingStream> claimStream(const std::string& id);

  // Forgets a stream that stopped waiting (timed out, or its public side went away).
  void dropStream(const std::shared_ptr<Tunnel>& tunnel, const std::string& id);

  size_t tunnelCount() const { return tunnels_.size(); }
  size_t pendingCount() const { return streams_.size(); }

 private:
  // Ends the waiting session: its tunnel, when it is still open, else none.
  std::shared_ptr<Tunnel> takeSession(const std::string& sessionId);

  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;  // reserved subdomains
  std::unordered_map<std::string, std::weak_ptr<Tunnel>> sessions_;
  struct Waiting {
    std::shared_ptr<PendingStream> stream;
    std::weak_ptr<Tunnel> tunnel;
  };
  std::unordered_map<std::string, Waiting> streams_;
};

}  // namespace gateway
