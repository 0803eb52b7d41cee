// The gateway as a whole: it builds the services (registry, ready streams, budgets, telemetry,
// the cluster when it is a node of one), binds its listeners (tunnel clients, public HTTP, public
// HTTPS when asked for, the authorization page, admin, node-to-node) and hands each port the
// record of the services it uses, on one io_context run by the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/settings.h"
#include "handover/packet_channel.h"
#include "ports/accept_loop.h"
#include "ports/take_over.h"
#include "ports/upgrade_port.h"
#include "tls/tls_side.h"

namespace gateway {

class Cluster;
class KeptListeners;
class Registry;
class ServiceManager;
struct Services;  // gateway.cpp

class Gateway {
 public:
  // With a service manager, the listeners live in its descriptor store too and are taken back
  // from it at start; it must outlive start().
  Gateway(asio::io_context& context, Settings settings, ServiceManager* serviceManager = nullptr);
  ~Gateway();

  // Binds the listeners and starts serving; the error names the listener that failed, or why no
  // TLS certificate loads.
  // With -authorize never, a taken port for the authorization page is only logged.
  [[nodiscard]] Status start();
  // Closes the listeners; tunnels and running streams go on.
  void stop();

  // Instead of start(), for a process started by a running gateway's upgrade with the handover
  // socket `channel`: takes that gateway's listeners (those whose address changed are bound
  // afresh) and registered tunnels, starts serving, and tells it so. The error says why not;
  // the running gateway then goes on serving everything.
  asio::awaitable<Status> takeOver(UniqueFd channel);
  // Called once a new process serves everything this one handed it (its pid), before the drain.
  void onHandedOver(std::function<void(pid_t)> call) { onHandedOver_ = std::move(call); }
  // Called when the drain after a handover is over: every connection ended, or -drain-wait.
  void onDrained(std::function<void()> call) { onDrained_ = std::move(call); }

  unsigned short controlPort() const { return controlEndpoint_.port(); }
  unsigned short publicPort() const { return publicEndpoint_.port(); }
  int webPort() const { return web_ ? webEndpoint_.port() : -1; }  // -1: the page is not served
  int adminPort() const { return admin_ ? adminEndpoint_.port() : -1; }  // -1: no -admin
  int healthPort() const { return health_ ? healthEndpoint_.port() : -1; }  // -1: no -health
  int publicTlsPort() const { return publicTls_ ? publicTlsEndpoint_.port() : -1; }  // -1: no TLS
  // The public TLS side, when there is one (its certificates, and reloading them).
  TlsSide* tls() { return tls_.get(); }
  // "listening: control 127.0.0.1:P1 public 127.0.0.1:P2 web 127.0.0.1:P3 domain localhost":
  // the addresses actually bound ("web off" when the page's port was taken and no tunnel needs
  // it), then " public-tls 127.0.0.1:P4" when TLS is served, " admin 127.0.0.1:P5" with -admin,
  // " health ADDRESS" with -health, and a node of a cluster adds "node NAME ADDRESS", its
  // node-to-node listener
  std::string listeningLine() const;

  // Reads the tokens file and the reserved names file again (tunnels/credentials) and goes by
  // them: tunnels whose token went, or whose name is another token's now, end. A file that does
  // not load changes nothing. Returns the one line to log, which says which or how many.
  std::string reloadCredentials();

  // The tunnels, for those who end the gateway and for tests.
  Registry& registry();
  // How many tunnels' connections the service manager's store holds: a restart takes them back.
  size_t tunnelsInStore() const;
  // The node's part in its cluster; null for a gateway of its own.
  std::shared_ptr<Cluster> cluster() const;

 private:
  // Serves the operators' metrics on the bound admin listener; `busy` answers those over budget.
  void startAdmin(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, const std::string& busy);
  // Answers a front's health checks on the bound health listener.
  void startHealth(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, const std::string& busy);
  // Serves the traffic inspector's page for every tunnel on the bound loopback listener.
  void startInspect(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, const std::string& busy);
  // Listens for the other nodes of its cluster, keeps the lease and watches the routes.
  [[nodiscard]] Status joinCluster(KeptListeners& kept);
  // A listener for `what` on `address`: the one taken over from the previous process when it
  // listened for the same on the same address, else the one the service manager kept for
  // `role`, else one bound now (and kept).
  Result<std::shared_ptr<asio::ip::tcp::acceptor>> listen(const std::string& address,
                                                          const std::string& what,
                                                          KeptListeners& kept,
                                                          const std::string& role);
  // Accepts on the listener and remembers it, to be paused during a handover and handed on.
  void serve(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Side side, std::string role,
             std::string configured);
  // Serves again the registered tunnels that the service manager kept across a crash, each as
  // one taken over, without SUCCESS again.
  void takeBackStoredTunnels();
  // Takes upgrade requests on -handover's Unix socket.
  [[nodiscard]] Status startHandover();
  // The Unix listener at `path`: the one taken over when it is among `inherited`, else one
  // bound now (0600, a stale socket removed first).
  static Result<std::shared_ptr<asio::local::stream_protocol::acceptor>> listenForUpgrades(
      asio::io_context& context, const std::string& path, std::vector<TakenListener>& inherited);
  // Stops accepting on every listener but the handover socket, or starts again.
  void pauseAccepting(bool paused);
  // Every listener as the new process matches it; their descriptors stay this process's.
  std::vector<HandedListener> handedListeners() const;
  // Closes the listeners and the connections between requests, then waits for the rest.
  void drainAfterHandover(pid_t successor);
  asio::awaitable<void> drain();

  asio::io_context& context_;
  std::shared_ptr<Services> services_;
  // The other nodes' streams that the node-to-node listener carries; a drain waits for them too.
  std::shared_ptr<ConnectionBudget> nodeBudget_;
  std::shared_ptr<asio::ip::tcp::acceptor> control_, public_, web_, publicTls_, admin_, node_,
      health_, inspect_;
  asio::ip::tcp::endpoint controlEndpoint_, publicEndpoint_, webEndpoint_, publicTlsEndpoint_,
      adminEndpoint_, nodeEndpoint_, healthEndpoint_, inspectEndpoint_;
  std::shared_ptr<TlsSide> tls_;
  ServiceManager* serviceManager_;

  struct Accepting {
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    Side side;
    std::shared_ptr<Telemetry> telemetry;
    std::string role, configured;
  };
  std::vector<Accepting> accepting_;
  std::shared_ptr<asio::local::stream_protocol::acceptor> handover_;
  std::string handoverPath_;
  std::vector<TakenListener> inherited_;       // while start() runs after a take-over
  std::shared_ptr<PacketChannel> previous_;    // the process this one took over from
  std::shared_ptr<const ClientPortServices> clientPort_;
  std::function<void(pid_t)> onHandedOver_;
  std::function<void()> onDrained_;
};

}  // namespace gateway
