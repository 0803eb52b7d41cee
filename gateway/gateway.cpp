#include "gateway.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/platform.h"
#include "core/kept_listeners.h"
#include "http/pages.h"
#include "ports/accept_loop.h"
#include "ports/admin_port.h"
#include "ports/client_port.h"
#include "ports/handed_visitors.h"
#include "ports/node_port.h"
#include "ports/public_port.h"
#include "ports/public_tls_port.h"
#include "ports/services.h"
#include "ports/stored_tunnels.h"
#include "ports/take_over.h"
#include "ports/upgrade_port.h"
#include "ports/web_port.h"
#include "ports/inspect_port.h"
#include "tunnels/credentials.h"
#include "tunnels/stored_tunnel_name.h"

using asio::ip::tcp;

namespace gateway {

// Every service of the gateway, built once; the ports get the parts they use.
struct Services {
  Services(asio::io_context& context, Settings given);

  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Telemetry> telemetry;
  // The tokens accepted now: first the settings', then each reload's. The registry holds the
  // reserved names.
  std::shared_ptr<TokenDigests> acceptedTokens;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ReadyStreams> ready;
  // Every public connection to its end: visitors, and the authorization page's on -web.
  std::shared_ptr<ConnectionBudget> publicBudget;
  std::shared_ptr<HandshakeQueue> handshakes;  // client-port connections until their first line
  // Data connections for another node's streams until that node accepts them: each holds two
  // descriptors, for at most a round-trip wait.
  std::shared_ptr<HandshakeQueue> passOns;
  std::shared_ptr<StreamOpener> opener;
  std::shared_ptr<VisitorStatistics> visitors;
  std::shared_ptr<Cluster> cluster;  // a node of a cluster; else null
  std::shared_ptr<NameClaims> names;
  NodeLink nodeLink;
  std::shared_ptr<IdleVisitors> idle = std::make_shared<IdleVisitors>();
  // Under a service manager, the registered tunnels kept in its store; else null.
  std::shared_ptr<StoredTunnels> stored;
  std::shared_ptr<InspectServices> inspector;  // null: -inspect off

  PageServices pages() const {
    return PageServices{settings, registry, telemetry,
                        inspector ? inspector->sessions : nullptr};
  }
  // A gateway of its own is ready for as long as it listens; a node while it holds its lease.
  std::function<Readiness()> readiness() const {
    if (!cluster) return [] { return Readiness::kReady; };
    return [node = cluster] { return node->readiness(); };
  }
};

namespace {

constexpr size_t kMostUnprovenNodeConnections = 64;
// The HTTP/2 streams that one source address may reset before their answers, over all its
// connections (each has its own, smaller budget too): room for a few offices' browsers leaving
// pages behind one address, none for a visitor that opens connection after connection to make
// the tunnels' local servers work for requests it never reads.
constexpr FrameBudget kResetsPerSource{300, 30};
constexpr size_t kMostResetSources = 4096;

// The inspector's bounds on what the public side may make it hold.
constexpr size_t kMostInspectSessions = 1024;
constexpr auto kInspectSessionLife = std::chrono::hours(12);
constexpr size_t kInspectLoginsPerMinute = 10;
constexpr size_t kMostLoginSources = 4096;
constexpr size_t kMostInspectSubscribers = 64;
constexpr size_t kMostQueuedEventBytes = 256 * 1024;  // per event stream
constexpr char kReloadStart[] = "SIGHUP: ";
constexpr char kReloaded[] = "reloaded the tokens and reserved names: ";
constexpr char kReloadKeptOld[] = "; the tokens and reserved names stay as they were";
constexpr char kTakenBack[] = "listeners taken back from the service manager: ";
constexpr char kTunnelsTakenBack[] = "tunnels taken back from the service manager: ";
constexpr char kClusterKeepsNone[] =
    "a node of a cluster takes back no tunnel: its names are claimed anew by each client";
constexpr char kPublicBusyMessage[] =
    "The gateway has too many connections open. Try again in a moment.";

NameRules nameRulesOf(const Settings& settings) {
  return NameRules{settings.reservedNames, settings.nameGrace, settings.maxTunnels,
                   StreamIdRules{settings.cluster.nodeName, settings.cluster.nodeSecret}};
}

Result<tcp::endpoint> endpointOf(asio::io_context& context, const std::string& address) {
  Result<HostPort> split = splitAddress(address);
  if (!split.ok()) return split.error();
  tcp::resolver resolver(context);
  asio::error_code ec;
  auto results = resolver.resolve(split.value().host, split.value().port,
                                  tcp::resolver::passive, ec);
  if (ec) return errorFrom("resolve " + address, ec);
  if (results.empty()) return Error{"resolve " + address + ": no addresses"};
  return results.begin()->endpoint();
}

// The listener of `role`: the one the service manager kept for it when it is bound to `address`,
// else a new one, which the manager then keeps.
Result<std::shared_ptr<tcp::acceptor>> listenOn(asio::io_context& context,
                                                const std::string& address,
                                                const std::string& what,
                                                std::vector<TakenListener>& inherited,
                                                KeptListeners& kept, const std::string& role) {
  Result<tcp::endpoint> endpoint = endpointOf(context, address);
  if (!endpoint.ok()) return Error{"cannot listen for " + what + ": " + endpoint.error().text};
  auto acceptor = std::make_shared<tcp::acceptor>(context);
  asio::error_code ec;
  bool assigned = false;
  // Taken over from the process this one replaces: its own listener, which a restart after
  // a crash finds in the service manager's store as well.
  for (TakenListener& taken : inherited) {
    if (!taken.descriptor.valid() || taken.role != what) continue;
    if (taken.configured != address && taken.bound != endpointText(endpoint.value())) continue;
    acceptor->assign(endpoint.value().protocol(), taken.descriptor.get(), ec);
    if (ec) return Error{"cannot take over the listener for " + what + ": " + ec.message()};
    (void)taken.descriptor.release();  // the acceptor owns it now
    assigned = true;
    break;
  }
  if (assigned) {
  } else if (std::optional<int> fd = kept.take(role, endpoint.value())) {
    acceptor->assign(endpoint.value().protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return Error{"cannot take back the listener for " + what + ": " + ec.message()};
    }
  } else {
    acceptor->open(endpoint.value().protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint.value(), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{"cannot listen for " + what + " on " + address + ": " + ec.message()};
  }
  kept.keep(role, acceptor->native_handle());
  return acceptor;
}

void closeAcceptor(tcp::acceptor& acceptor) {
  asio::error_code ignored;
  acceptor.close(ignored);
}

constexpr auto kDrainPoll = std::chrono::milliseconds(100);

}  // namespace

Services::Services(asio::io_context& context, Settings given)
    : settings(std::make_shared<const Settings>(std::move(given))),
      telemetry(std::make_shared<Telemetry>()),
      acceptedTokens(std::make_shared<TokenDigests>(settings->tokens)),
      registry(std::make_shared<Registry>(nameRulesOf(*settings))),
      ready(std::make_shared<ReadyStreams>(
          *registry, ReadyRules{settings->readyStreams, settings->maxReadyStreams,
                                settings->readyAge, settings->dataWait})),
      publicBudget(
          std::make_shared<ConnectionBudget>(settings->maxPublic, settings->maxPublicPerAddress)),
      handshakes(std::make_shared<HandshakeQueue>(settings->maxHandshakes)),
      passOns(std::make_shared<HandshakeQueue>(settings->maxHandshakes)),
      nodeLink{settings->cluster.nodeSecret, settings->dataWait} {
  registry->declareStatistics(*telemetry);
  ready->declareStatistics(*telemetry);
  telemetry->gauge("ombrelian_gateway_public_connections",
                   "Public connections open now, visitors' and the authorization page's (what "
                   "-max-public bounds).",
                   [budget = publicBudget.get()] { return budget->inUse(); });
  visitors = std::make_shared<VisitorStatistics>(*telemetry);
  opener = std::make_shared<StreamOpener>(
      *registry, *ready,
      OpeningRules{settings->maxWaitingStreams, settings->maxQueuedRequests, settings->dataWait},
      *telemetry);
  if (settings->cluster.enabled()) {
    cluster = std::make_shared<Cluster>(context.get_executor(), settings->cluster,
                                        settings->nameGrace);
    cluster->declareStatistics(*telemetry);
    cluster->noteRefusalsIn(telemetry->refusals);
  }
  names = std::make_shared<NameClaims>(registry, cluster);
  if (settings->inspect) {
    inspector = std::make_shared<InspectServices>();
    inspector->capture = std::make_shared<Capture>(CaptureLimits{
        settings->inspectBody, settings->inspectRequests, settings->inspectMemory});
    inspector->sessions =
        std::make_shared<InspectSessions>(kMostInspectSessions, kInspectSessionLife);
    inspector->logins = std::make_shared<LoginRate>(kInspectLoginsPerMinute,
                                                    std::chrono::minutes(1), kMostLoginSources);
    inspector->events =
        std::make_shared<InspectEvents>(kMostInspectSubscribers, kMostQueuedEventBytes);
    inspector->replay = ReplayServices{registry, opener, inspector->capture, settings->answerIdle};
    inspector->refusals = &telemetry->refusals;
    inspector->headWait = settings->headWait;
    inspector->loopbackCsrf = newSecretId();
    publishCaptureEvents(inspector);
    telemetry->gauge("ombrelian_gateway_inspector_bytes",
                     "Bytes the traffic inspector keeps of captured requests (what "
                     "-inspect-memory bounds).",
                     [capture = inspector->capture.get()] { return capture->memoryUsed(); });
  }
}

Gateway::Gateway(asio::io_context& context, Settings settings, ServiceManager* serviceManager)
    : context_(context),
      services_(std::make_shared<Services>(context, std::move(settings))),
      serviceManager_(serviceManager) {
  Services& s = *services_;
  // A node's names live in the cluster's store, which a restarted node claims anew.
  if (!serviceManager_ || !serviceManager_->present() || s.cluster) return;
  s.stored = std::make_shared<StoredTunnels>(*serviceManager_, s.telemetry);
  s.registry->onActivated(
      [stored = s.stored](const std::shared_ptr<Tunnel>& tunnel) { stored->keep(*tunnel); });
}

Gateway::~Gateway() { stop(); }

Registry& Gateway::registry() { return *services_->registry; }

size_t Gateway::tunnelsInStore() const {
  return services_->stored ? services_->stored->kept() : 0;
}

Result<std::shared_ptr<tcp::acceptor>> Gateway::listen(const std::string& address,
                                                       const std::string& what,
                                                       KeptListeners& kept,
                                                       const std::string& role) {
  return listenOn(context_, address, what, inherited_, kept, role);
}

void Gateway::serve(std::shared_ptr<tcp::acceptor> acceptor, Side side, std::string role,
                    std::string configured) {
  asio::co_spawn(context_, acceptLoop(acceptor, side, services_->telemetry), asio::detached);
  accepting_.push_back(Accepting{std::move(acceptor), std::move(side), services_->telemetry,
                                 std::move(role), std::move(configured)});
}

std::shared_ptr<Cluster> Gateway::cluster() const { return services_->cluster; }

Status Gateway::start() {
  const Services& s = *services_;
  const Settings& settings = *s.settings;
  KeptListeners kept(serviceManager_);
  Result<std::shared_ptr<tcp::acceptor>> control =
      listen(settings.controlAddress, "tunnel clients", kept, "control");
  if (!control.ok()) return control.error();
  Result<std::shared_ptr<tcp::acceptor>> publicSide =
      listen(settings.publicAddress, "public HTTP", kept, "public");
  if (!publicSide.ok()) return publicSide.error();
  Result<std::shared_ptr<tcp::acceptor>> web =
      listen(settings.webAddress, "the authorization page", kept, "web");
  if (!web.ok()) {
    if (settings.browserAuthorization) return web.error();
    // No tunnel waits for the browser, so the page is not needed; the port is often taken by
    // the very web server that is to be tunnelled.
    logLine(web.error().text + "; going on without it, as no tunnel waits for the browser");
  }
  std::optional<Result<std::shared_ptr<tcp::acceptor>>> admin;
  if (!settings.adminAddress.empty())
    admin = listen(settings.adminAddress, "the admin listener", kept, "admin");
  if (admin && !admin->ok()) return admin->error();
  std::optional<Result<std::shared_ptr<tcp::acceptor>>> health;
  if (!settings.healthAddress.empty())
    health = listen(settings.healthAddress, "the health listener", kept, "health");
  if (health && !health->ok()) return health->error();

  control_ = std::move(control.value());
  public_ = std::move(publicSide.value());
  controlEndpoint_ = control_->local_endpoint();
  publicEndpoint_ = public_->local_endpoint();
  // Keep-alive notices a client machine or a visitor that vanished.
  const bool clientsTuned = tuneListener(*control_);
  // A client's DATA line may ride in its SYN: the stream is paired a round trip sooner. Its
  // replay can pair nothing, since a stream id is taken once.
  offerFastOpen(*control_);
  if (!settings.publicTlsAddress.empty()) {
    Result<std::shared_ptr<TlsSide>> tls = TlsSide::make(
        context_, CertificateSource{settings.tlsCert, settings.tlsKey, settings.tlsDir},
        settings.domain, settings.http2);
    if (!tls.ok()) return tls.error();
    Result<std::shared_ptr<tcp::acceptor>> tlsListener =
        listen(settings.publicTlsAddress, "public HTTPS", kept, "public-tls");
    if (!tlsListener.ok()) return tlsListener.error();
    tls_ = std::move(tls.value());
    publicTls_ = std::move(tlsListener.value());
    publicTlsEndpoint_ = publicTls_->local_endpoint();
  }
  const bool visitorsTuned = tuneListener(*public_);
  const std::string busy = answerPage(503, "Service Unavailable", kPublicBusyMessage);

  auto clientPort = std::make_shared<const ClientPortServices>(
      ClientPortServices{s.settings, s.telemetry, s.acceptedTokens, s.handshakes, s.registry,
                         s.ready, s.names, s.cluster, s.nodeLink, s.passOns, previous_,
                         s.stored});
  clientPort_ = clientPort;
  Side clients{[clientPort](tcp::socket socket, ConnectionOrigin from, std::shared_ptr<void> slot) {
                 return serveClientConnection(clientPort, std::move(socket), from.endpoint,
                                              std::move(slot));
               },
               clientsTuned, "tunnel client", nullptr, "", settings.trustedClientProxies,
               settings.headWait};
  auto publicPort = std::make_shared<const PublicPortServices>(
      PublicPortServices{s.settings, s.telemetry, s.visitors, s.registry, s.opener, s.cluster,
                         s.nodeLink, s.pages(), s.idle, s.inspector,
                         std::make_shared<SourceResets>(kResetsPerSource, kMostResetSources)});
  publicPort_ = publicPort;
  Side visitors{[publicPort](tcp::socket socket, ConnectionOrigin from,
                             std::shared_ptr<void> slot) {
                  return servePublicConnection(publicPort, std::move(socket), from,
                                               std::move(slot));
                },
                visitorsTuned, "public", s.publicBudget, busy, settings.trustedProxies,
                settings.headWait};
  serve(control_, std::move(clients), "tunnel clients", settings.controlAddress);
  serve(public_, std::move(visitors), "public HTTP", settings.publicAddress);
  if (publicTls_) {
    const bool tlsTuned = tuneListener(*publicTls_);
    // A visitor over budget is closed at once: a page in plain HTTP means nothing to it.
    Side secure{[publicPort, tls = tls_](tcp::socket socket, ConnectionOrigin from,
                                         std::shared_ptr<void> slot) {
                  return serveTlsConnection(publicPort, tls, std::move(socket), from.endpoint,
                                            std::move(slot));
                },
                tlsTuned, "public TLS", s.publicBudget, "", settings.trustedProxies,
                settings.headWait};
    serve(publicTls_, std::move(secure), "public HTTPS", settings.publicTlsAddress);
    tls_->startWatching();
  }
  if (s.cluster) {
    if (Status joined = joinCluster(kept)) return joined;
  }
  if (web.ok()) {
    web_ = std::move(web.value());
    webEndpoint_ = web_->local_endpoint();
    const bool pageTuned = tuneListener(*web_);
    Side page{[pages = s.pages()](tcp::socket socket, ConnectionOrigin from,
                                  std::shared_ptr<void> slot) {
                return serveWebPageConnection(pages, std::move(socket), from.endpoint,
                                              std::move(slot));
              },
              pageTuned, "authorization page", s.publicBudget, busy, {}, settings.headWait};
    serve(web_, std::move(page), "the authorization page", settings.webAddress);
  }
  if (const std::string warning = credentialCopyWarning(settings.credentialSources);
      !warning.empty())
    logLine(warning);
  if (admin) startAdmin(std::move(admin->value()), busy);
  if (s.inspector && !settings.inspectAddress.empty()) {
    // Neither kept in the service manager's store nor handed over: a listener of a developer's
    // own machine, where neither runs, and one that a restart may simply bind again.
    KeptListeners notKept(nullptr);
    std::vector<TakenListener> noneTaken;
    Result<std::shared_ptr<tcp::acceptor>> inspect =
        listenOn(context_, settings.inspectAddress, "the inspector", noneTaken, notKept, "inspect");
    // Another gateway on this machine may hold the port: its page is the one the client
    // prints, and this gateway's tunnels are still shown on its public side.
    if (!inspect.ok())
      logLine(inspect.error().text + "; going on without the inspector's loopback page");
    else
      startInspect(std::move(inspect.value()), busy);
  }
  if (!settings.handoverPath.empty()) {
    if (Status handover = startHandover()) return handover;
  }
  // Last, so that a front sees the node ready only once every other listener is open.
  if (health) startHealth(std::move(health->value()), busy);
  if (const std::string taken = kept.takenText(); !taken.empty())
    logLine(kTakenBack + taken);
  takeBackStoredTunnels();
  return std::nullopt;
}

void Gateway::takeBackStoredTunnels() {
  if (!serviceManager_) return;
  const Services& s = *services_;
  if (!s.stored) {
    // Nothing would end these connections: the manager's copies hold them open.
    std::vector<StoredDescriptor> left = serviceManager_->storedDescriptors(kStoredTunnelPrefix);
    if (!left.empty() && s.cluster) logLine(kClusterKeepsNone);
    for (const StoredDescriptor& d : left) {
      ::shutdown(d.fd, SHUT_RDWR);
      ::close(d.fd);
      serviceManager_->removeStoredDescriptor(d.name);
    }
    return;
  }
  std::vector<TakenTunnel> taken = s.stored->takeBack();
  if (taken.empty()) return;
  logLine(kTunnelsTakenBack + std::to_string(taken.size()));
  for (TakenTunnel& tunnel : taken)
    adoptTunnel(clientPort_, context_.get_executor(), std::move(tunnel), kTakenBackOrigin);
}

void Gateway::startAdmin(std::shared_ptr<tcp::acceptor> acceptor, const std::string& busy) {
  const Services& s = *services_;
  admin_ = std::move(acceptor);
  adminEndpoint_ = admin_->local_endpoint();
  const bool tuned = tuneListener(*admin_);
  auto budget = std::make_shared<ConnectionBudget>(kMostAdminConnections, 0);
  auto adminPort = std::make_shared<const AdminPortServices>(
      AdminPortServices{s.settings, s.telemetry, s.readiness(), true});
  Side operators{[adminPort](tcp::socket socket, ConnectionOrigin from,
                             std::shared_ptr<void> slot) {
                   return serveAdminConnection(adminPort, std::move(socket), from.endpoint,
                                               std::move(slot));
                 },
                 tuned, "admin", std::move(budget), busy, {}, s.settings->headWait};
  serve(admin_, std::move(operators), "the admin listener", s.settings->adminAddress);
}

void Gateway::startInspect(std::shared_ptr<tcp::acceptor> acceptor, const std::string& busy) {
  const Services& s = *services_;
  inspect_ = std::move(acceptor);
  const bool tuned = tuneListener(*inspect_);
  auto budget = std::make_shared<ConnectionBudget>(kMostInspectConnections, 0);
  Side viewers{[inspector = s.inspector, settings = s.settings](
                   tcp::socket socket, ConnectionOrigin from, std::shared_ptr<void> slot) {
                 return serveInspectConnection(inspector, settings, std::move(socket),
                                               from.endpoint, std::move(slot));
               },
               tuned, "inspector", std::move(budget), busy, {}, s.settings->headWait};
  inspectEndpoint_ = inspect_->local_endpoint();
  asio::co_spawn(context_, acceptLoop(inspect_, std::move(viewers), s.telemetry), asio::detached);
}

void Gateway::startHealth(std::shared_ptr<tcp::acceptor> acceptor, const std::string& busy) {
  const Services& s = *services_;
  health_ = std::move(acceptor);
  healthEndpoint_ = health_->local_endpoint();
  const bool tuned = tuneListener(*health_);
  auto budget = std::make_shared<ConnectionBudget>(kMostHealthConnections,
                                                   kMostHealthConnectionsPerAddress);
  auto healthPort = std::make_shared<const AdminPortServices>(
      AdminPortServices{s.settings, s.telemetry, s.readiness(), false});
  Side fronts{[healthPort](tcp::socket socket, ConnectionOrigin from, std::shared_ptr<void> slot) {
                return serveAdminConnection(healthPort, std::move(socket), from.endpoint,
                                            std::move(slot));
              },
              tuned, "health", std::move(budget), busy, {}, s.settings->headWait};
  serve(health_, std::move(fronts), "the health listener", s.settings->healthAddress);
}

Status Gateway::joinCluster(KeptListeners& kept) {
  const Services& s = *services_;
  const Settings& settings = *s.settings;
  Result<std::shared_ptr<tcp::acceptor>> node =
      listen(settings.cluster.nodeListen, "other gateway nodes", kept, "node");
  if (!node.ok()) return node.error();
  node_ = std::move(node.value());
  nodeEndpoint_ = node_->local_endpoint();
  const bool nodesTuned = tuneListener(*node_);
  // Each carries a stream for one of the other nodes' visitors, and holds a data connection.
  const size_t most = 2 * settings.maxPublic;
  // A node proves itself in one round trip, so only a few connections are ever unproven at once.
  auto unproven = std::make_shared<HandshakeQueue>(kMostUnprovenNodeConnections);
  nodeBudget_ = std::make_shared<ConnectionBudget>(most, most);
  auto nodePort = std::make_shared<const NodePortServices>(
      NodePortServices{s.settings, s.telemetry, s.cluster, s.registry, s.opener,
                       std::move(unproven), s.nodeLink.roundTripWait});
  Side nodes{[nodePort](tcp::socket socket, ConnectionOrigin from, std::shared_ptr<void> slot) {
               return serveNodeConnection(nodePort, std::move(socket), from.endpoint,
                                          std::move(slot));
             },
             nodesTuned, "node-to-node", nodeBudget_, "", {}, settings.headWait};
  s.cluster->start(s.registry);
  // Among the listeners an upgrade hands over, paused while it does.
  serve(node_, std::move(nodes), "other gateway nodes", settings.cluster.nodeListen);
  return std::nullopt;
}

std::string Gateway::reloadCredentials() {
  Services& s = *services_;
  const CredentialSources& sources = s.settings->credentialSources;
  const std::string warning = credentialCopyWarning(sources);
  const std::string warned = warning.empty() ? "" : " (" + warning + ")";
  Credentials loaded;
  if (Status failed = loadCredentials(sources, loaded))
    return kReloadStart + failed->text + kReloadKeptOld + warned;
  const std::string counts = "tokens now " + std::to_string(loaded.tokens.size()) +
                             ", reserved names now " +
                             std::to_string(loaded.reservedNames.size());
  if (s.cluster) s.cluster->forgetTokensBut(loaded.tokens);
  *s.acceptedTokens = TokenDigests(loaded.tokens);
  const size_t ended =
      s.registry->applyCredentials(*s.acceptedTokens, std::move(loaded.reservedNames));
  return kReloadStart + std::string(kReloaded) + counts + ", tunnels ended " +
         std::to_string(ended) + warned;
}

void Gateway::stop() {
  if (node_) closeAcceptor(*node_);
  if (control_) closeAcceptor(*control_);
  if (public_) closeAcceptor(*public_);
  if (publicTls_) closeAcceptor(*publicTls_);
  if (tls_) {
    tls_->stopWatching();
    tls_->stopThreads();
  }
  if (web_) closeAcceptor(*web_);
  if (admin_) closeAcceptor(*admin_);
  if (inspect_) closeAcceptor(*inspect_);
  if (health_) closeAcceptor(*health_);
  if (handover_) {
    asio::error_code ignored;
    handover_->close(ignored);
  }
}

Status Gateway::startHandover() {
  const Services& s = *services_;
  handoverPath_ = s.settings->handoverPath;
  Result<std::shared_ptr<asio::local::stream_protocol::acceptor>> acceptor =
      listenForUpgrades(context_, handoverPath_, inherited_);
  if (!acceptor.ok()) return acceptor.error();
  handover_ = acceptor.value();
  auto upgrades = std::make_shared<const UpgradePortServices>(UpgradePortServices{
      s.settings, s.telemetry, s.registry, s.ready, [this] { return handedListeners(); },
      [opener = s.opener] { return opener->streamsNumbered(); },
      [this] { return tls_ ? tls_->ticketKeys().exported() : std::string(); },
      s.cluster ? std::function<std::optional<int64_t>()>(
                      [cluster = s.cluster] { return cluster->handableLease(); })
                : nullptr,
      // A request that comes meanwhile on a kept-alive connection is served here, as one read
      // before the pause: its OPEN line waits with the tunnel's others, which the next process
      // writes once it has the tunnel.
      [this](bool on) { pauseAccepting(!on); },
      [this](pid_t successor, std::shared_ptr<PacketChannel> next) {
        drainAfterHandover(successor, std::move(next));
      },
      [this] { return previous_ && previous_->isOpen() ? previous_ : nullptr; }});
  asio::co_spawn(context_, upgradeAcceptLoop(std::move(upgrades), handover_), asio::detached);
  return std::nullopt;
}

asio::awaitable<Status> Gateway::takeOver(UniqueFd socket) {
  const Services& s = *services_;
  auto channel = std::make_shared<PacketChannel>(context_.get_executor(), std::move(socket));
  Message hello{MessageKind::kHello, {std::to_string(::getpid())}};
  Status greeted = co_await channel->send(std::move(hello));
  if (greeted) co_return Error{"taking over: " + greeted->text};
  Result<TakenOver> taken = co_await receiveTakeOver(*channel, s.telemetry->refusals);
  if (!taken.ok()) co_return Error{"taking over: " + taken.error().text};
  if (s.cluster) {
    // The node's names stay under its lease throughout: this process renews it before the
    // running one stops, and on any failure here the running one goes on renewing it.
    Status adopted;
    if (taken.value().clusterNode != s.settings->cluster.nodeName)
      adopted = Error{taken.value().clusterNode.empty()
                          ? "the running gateway is no node of a cluster: restart it instead"
                          : "the running gateway is node " + taken.value().clusterNode +
                                ", not " + s.settings->cluster.nodeName};
    else
      adopted = co_await s.cluster->adoptLease(taken.value().clusterLease);
    if (adopted) {
      (void)channel->trySend(Message{MessageKind::kFailed, {adopted->text}}, -1);  // ending anyway
      co_return Error{"taking over: " + adopted->text};
    }
  }
  inherited_ = std::move(taken.value().listeners);
  previous_ = channel;
  Status started = start();
  inherited_.clear();  // the listeners nobody took (their address changed) are closed
  if (started) {
    // Said without waiting, so that no connection is accepted before this process ends.
    (void)channel->trySend(Message{MessageKind::kFailed, {started->text}}, -1);  // ending anyway
    co_return started;
  }
  // Said and done before any accepted connection is served: those wait for the next turn of
  // the io_context, and the tunnels are this process's by then.
  if (!channel->trySend(Message{MessageKind::kReady, {std::to_string(::getpid())}}, -1))
    co_return Error{"taking over: the running gateway did not hear that this one serves"};
  s.opener->numberAfter(taken.value().streamsNumbered);
  if (tls_ && !taken.value().ticketKeys.empty() &&
      !tls_->ticketKeys().adopt(taken.value().ticketKeys))
    logLine("upgrade: the previous gateway's TLS ticket keys were not taken; returning visitors "
            "make a full handshake");
  std::vector<std::string> handedNames;
  for (TakenTunnel& tunnel : taken.value().tunnels) {
    handedNames.push_back(tunnel.record.subdomain);
    adoptTunnel(clientPort_, context_.get_executor(), std::move(tunnel));
  }
  if (s.cluster) s.cluster->holdHanded(handedNames);
  // The previous process named this one the main one before it ended: the manager takes this
  // one's descriptors from then on.
  auto visitorHanded = [publicPort = publicPort_, budget = s.publicBudget,
                        executor = context_.get_executor()](Packet packet) {
    serveHandedVisitor(publicPort, *budget, executor, std::move(packet));
  };
  asio::co_spawn(context_, forgetWhenEnded(clientPort_, channel, std::move(visitorHanded)),
                 [stored = s.stored, registry = s.registry](std::exception_ptr) {
                   if (stored) stored->keepAgain(registry->registeredTunnels());
                 });
  co_return std::nullopt;
}

namespace {

asio::awaitable<void> handOverVisitors(std::shared_ptr<IdleVisitors> idle,
                                       std::shared_ptr<PacketChannel> next) {
  const IdleVisitors::Handed visitors = co_await idle->handOver(std::move(next));
  logLine("upgrade: " + std::to_string(visitors.handed) +
          " visitor connections between requests handed over, " +
          std::to_string(visitors.closed) +
          " closed (over TLS, a request begun, or no room on the handover socket)");
}

}  // namespace

void Gateway::drainAfterHandover(pid_t successor, std::shared_ptr<PacketChannel> next) {
  if (services_->cluster) services_->cluster->handOver();  // the new process renews the lease
  for (Accepting& listener : accepting_) closeAcceptor(*listener.acceptor);
  if (node_) closeAcceptor(*node_);
  if (handover_) {
    asio::error_code ignored;
    handover_->close(ignored);  // the socket's path stays: the new process listens on it
  }
  if (tls_) tls_->stopWatching();
  asio::co_spawn(context_, handOverVisitors(services_->idle, std::move(next)), asio::detached);
  if (onHandedOver_) onHandedOver_(successor);
  asio::co_spawn(context_, drain(), asio::detached);
}

asio::awaitable<void> Gateway::drain() {
  const Services& s = *services_;
  const auto until = std::chrono::steady_clock::now() + s.settings->drainWait;
  asio::steady_timer poll(context_);
  // The public budget counts every visitor's connection, and each carries its streams; on a
  // node, the node budget counts the streams it carries for the other nodes' visitors. While the
  // process before this one drains, its requests' streams may come through here.
  const auto carrying = [&] {
    return s.publicBudget->inUse() + (nodeBudget_ ? nodeBudget_->inUse() : 0) +
           (previous_ && previous_->isOpen() ? 1 : 0);
  };
  while (carrying() > 0 && std::chrono::steady_clock::now() < until) {
    poll.expires_after(kDrainPoll);
    (void)co_await poll.async_wait(kNoThrow);
  }
  const size_t cut = carrying();
  const size_t kept = s.registry->registeredTunnels().size() + s.registry->waitingForBrowserCount();
  if (cut == 0)
    logLine("drained: every request in flight ended; exiting (" + std::to_string(kept) +
            " tunnels not handed over end with it)");
  else
    logLine("drain wait over: exiting, " + std::to_string(cut) + " public connections cut (" +
            std::to_string(kept) + " tunnels not handed over end with it)");
  if (onDrained_) onDrained_();
}

std::string Gateway::listeningLine() const {
  const Settings& settings = *services_->settings;
  const std::string webPart = web_ ? endpointText(webEndpoint_) : "off";
  return "listening: control " + endpointText(controlEndpoint_) + " public " +
         endpointText(publicEndpoint_) + " web " + webPart + " domain " + settings.domain +
         (publicTls_ ? " public-tls " + endpointText(publicTlsEndpoint_) : "") +
         (admin_ ? " admin " + endpointText(adminEndpoint_) : "") +
         (health_ ? " health " + endpointText(healthEndpoint_) : "") +
         (inspect_ ? " inspect " + endpointText(inspectEndpoint_) : "") +
         (node_ ? " node " + settings.cluster.nodeName + " " + endpointText(nodeEndpoint_) : "");
}

}  // namespace gateway
