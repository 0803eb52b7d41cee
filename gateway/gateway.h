// The gateway as a whole: it builds the services (registry, ready streams, budgets, telemetry,
// the cluster when it is a node of one), binds its listeners (tunnel clients, public HTTP, public
// HTTPS when asked for, the authorization page, admin, node-to-node) and hands each port the
// record of the services it uses, on one io_context run by the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "core/settings.h"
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
  // The node's part in its cluster; null for a gateway of its own.
  std::shared_ptr<Cluster> cluster() const;

 private:
  // Serves the operators' metrics on the bound admin listener; `busy` answers those over budget.
  void startAdmin(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, const std::string& busy);
  // Answers a front's health checks on the bound health listener.
  void startHealth(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, const std::string& busy);
  // Listens for the other nodes of its cluster, keeps the lease and watches the routes.
  [[nodiscard]] Status joinCluster(KeptListeners& kept);

  asio::io_context& context_;
  std::shared_ptr<Services> services_;
  std::shared_ptr<asio::ip::tcp::acceptor> control_, public_, web_, publicTls_, admin_, node_,
      health_;
  asio::ip::tcp::endpoint controlEndpoint_, publicEndpoint_, webEndpoint_, publicTlsEndpoint_,
      adminEndpoint_, nodeEndpoint_, healthEndpoint_;
  std::shared_ptr<TlsSide> tls_;
  ServiceManager* serviceManager_;
};

}  // namespace gateway
