#include "gateway.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <functional>

#include "admin/admin_port.h"
#include "clients/client_port.h"
#include "cluster/cluster.h"
#include "cluster/node_link.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/platform.h"
#include "http/pages.h"
#include "public/proxy_header.h"
#include "public/tls_visitor.h"
#include "public/visitor.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

using Serve = std::function<asio::awaitable<void>(std::shared_ptr<State>, tcp::socket,
                                                  tcp::endpoint, std::shared_ptr<void>)>;

// One side of the gateway: whom it serves, its budget, and what a refused connection is told.
struct Side {
  Serve serve;
  bool acceptedAreTuned;  // the listener's no-delay and keep-alive carry over to its sockets
  std::string what;  // "public", "public TLS", "tunnel client", "authorization page"
  std::shared_ptr<ConnectionBudget> budget;  // none: the side bounds its connections itself
  std::string refusal;  // written without waiting, then the connection is closed (may be empty)
  // Whose connections start with a PROXY header: -trusted-proxy or -trusted-client-proxy; none
  // when null.
  std::vector<asio::ip::address> Settings::*fronts = nullptr;
};

constexpr char kPublicBusyMessage[] =
    "The gateway has too many connections open. Try again in a moment.";

std::string refusalCause(ConnectionBudget::Verdict verdict, const std::string& what) {
  return verdict == ConnectionBudget::Verdict::kTotalReached
             ? what + " connection budget"
             : what + " connections per address";
}

// Tells a connection over budget so without waiting for it, and closes it. What it sent already
// (its request, often, behind a front) is read and dropped first: closing with bytes unread
// sends a reset, which can overtake the page.
void refuseAtOnce(tcp::socket& socket, const std::string& refusal) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  (void)socket.write_some(asio::buffer(refusal), ignored);  // a fresh socket takes a short page
  char dropped[4096];
  for (int reads = 0; reads < 16; ++reads) {  // at most 64 KiB, never waiting
    asio::error_code ec;
    if (socket.read_some(asio::buffer(dropped), ec) == 0 || ec) break;
  }
  endConnection(socket);
}

bool isResourceShortage(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

// Serves the connection of a visitor from `visitor` when its side's budget admits it; else tells
// it so and closes it.
void admitAndServe(const std::shared_ptr<State>& state, const Side& side, tcp::socket socket,
                   const tcp::endpoint& visitor) {
  std::shared_ptr<void> slot;
  ConnectionBudget::Verdict verdict = ConnectionBudget::Verdict::kAdmitted;
  if (side.budget) verdict = side.budget->admit(visitor.address(), slot);
  if (verdict != ConnectionBudget::Verdict::kAdmitted) {
    const std::string cause = refusalCause(verdict, side.what);
    state->refusals.note(cause, side.what + " connection from " + visitor.address().to_string() +
                                    " refused: " + cause + " reached");
    refuseAtOnce(socket, side.refusal);
    return;
  }
  auto executor = socket.get_executor();
  asio::co_spawn(executor, side.serve(state, std::move(socket), visitor, std::move(slot)),
                 asio::detached);
}

bool isTrustedFront(const std::vector<asio::ip::address>& fronts, const asio::ip::address& peer) {
  asio::ip::address address = peer;
  if (peer.is_v6() && peer.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  for (const asio::ip::address& front : fronts) {
    if (front == address) return true;
  }
  return false;
}

// A connection from a trusted front: its PROXY header says whose it is, and that visitor's
// address is what the budget counts. Fronts are the operator's own, so the wait for the header
// is bounded in time only.
asio::awaitable<void> admitFromFront(std::shared_ptr<State> state, Side side, tcp::socket socket,
                                     tcp::endpoint front) {
  Result<tcp::endpoint> visitor = co_await readProxyHeader(socket, front, state->settings.headWait);
  if (!visitor.ok()) {
    state->refusals.note("proxy header", side.what + " connection from the trusted front " +
                                             front.address().to_string() + " closed: " +
                                             visitor.error().text);
    closeQuietly(socket);
    co_return;
  }
  admitAndServe(state, side, std::move(socket), visitor.value());
}

// Accepts until the listener is closed. When the process runs out of descriptors it backs off
// for a moment instead of spinning, and logs that once per shortage.
asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<State> state, Side side) {
  auto executor = acceptor->get_executor();
  asio::steady_timer pause(executor);
  const std::string& what = side.what;
  bool short_ = false;
  for (;;) {
    tcp::endpoint peer;  // filled in by the accept itself, for no further call
    auto [ec, socket] = co_await acceptor->async_accept(peer, kNoThrow);
    if (!ec) {
      short_ = false;
      if (!side.acceptedAreTuned) tuneSocket(socket);
      if (side.fronts && isTrustedFront(state->settings.*side.fronts, peer.address())) {
        asio::co_spawn(executor, admitFromFront(state, side, std::move(socket), peer), asio::detached);
      } else {
        admitAndServe(state, side, std::move(socket), peer);
      }
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (isResourceShortage(ec)) {
      if (!short_) logLine("accepting " + what + " connections: " + ec.message() + "; backing off");
      short_ = true;
      pause.expires_after(kAcceptBackOff);
      (void)co_await pause.async_wait(kNoThrow);
    }
  }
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

Result<std::shared_ptr<tcp::acceptor>> listenOn(asio::io_context& context,
                                                const std::string& address,
                                                const std::string& what) {
  Result<tcp::endpoint> endpoint = endpointOf(context, address);
  if (!endpoint.ok()) return Error{"cannot listen for " + what + ": " + endpoint.error().text};
  auto acceptor = std::make_shared<tcp::acceptor>(context);
  asio::error_code ec;
  acceptor->open(endpoint.value().protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint.value(), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"cannot listen for " + what + " on " + address + ": " + ec.message()};
  return acceptor;
}

void closeAcceptor(tcp::acceptor& acceptor) {
  asio::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

Gateway::Gateway(asio::io_context& context, Settings settings)
    : context_(context), state_(std::make_shared<State>(std::move(settings))) {}

Gateway::~Gateway() { stop(); }

Status Gateway::start() {
  const Settings& settings = state_->settings;
  Result<std::shared_ptr<tcp::acceptor>> control =
      listenOn(context_, settings.controlAddress, "tunnel clients");
  if (!control.ok()) return control.error();
  Result<std::shared_ptr<tcp::acceptor>> publicSide =
      listenOn(context_, settings.publicAddress, "public HTTP");
  if (!publicSide.ok()) return publicSide.error();
  Result<std::shared_ptr<tcp::acceptor>> web =
      listenOn(context_, settings.webAddress, "the authorization page");
  if (!web.ok()) {
    if (settings.browserAuthorization) return web.error();
    // No tunnel waits for the browser, so the page is not needed; the port is often taken by
    // the very web server that is to be tunnelled.
    logLine(web.error().text + "; going on without it, as no tunnel waits for the browser");
  }
  std::optional<Result<std::shared_ptr<tcp::acceptor>>> admin;
  if (!settings.adminAddress.empty())
    admin = listenOn(context_, settings.adminAddress, "the admin listener");
  if (admin && !admin->ok()) return admin->error();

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
        settings.domain);
    if (!tls.ok()) return tls.error();
    Result<std::shared_ptr<tcp::acceptor>> tlsListener =
        listenOn(context_, settings.publicTlsAddress, "public HTTPS");
    if (!tlsListener.ok()) return tlsListener.error();
    tls_ = std::move(tls.value());
    publicTls_ = std::move(tlsListener.value());
    publicTlsEndpoint_ = publicTls_->local_endpoint();
  }
  const bool visitorsTuned = tuneListener(*public_);
  const std::string busy = answerPage(503, "Service Unavailable", kPublicBusyMessage);
  Side clients{&serveClientConnection, clientsTuned, "tunnel client", nullptr, "",
               &Settings::trustedClientProxies};
  Side visitors{&servePublicConnection, visitorsTuned, "public", state_->publicBudget, busy,
                &Settings::trustedProxies};
  asio::co_spawn(context_, acceptLoop(control_, state_, std::move(clients)), asio::detached);
  asio::co_spawn(context_, acceptLoop(public_, state_, std::move(visitors)), asio::detached);
  if (publicTls_) {
    const bool tlsTuned = tuneListener(*publicTls_);
    // A visitor over budget is closed at once: a page in plain HTTP means nothing to it.
    Side secure{[tls = tls_](std::shared_ptr<State> state, tcp::socket socket, tcp::endpoint from,
                             std::shared_ptr<void> slot) {
                  return serveTlsConnection(std::move(state), tls, std::move(socket), from,
                                            std::move(slot));
                },
                tlsTuned, "public TLS", state_->publicBudget, "", &Settings::trustedProxies};
    asio::co_spawn(context_, acceptLoop(publicTls_, state_, std::move(secure)), asio::detached);
    tls_->startWatching();
  }
  if (settings.cluster.enabled()) {
    if (Status joined = joinCluster()) return joined;
  }
  if (web.ok()) {
    web_ = std::move(web.value());
    webEndpoint_ = web_->local_endpoint();
    const bool pageTuned = tuneListener(*web_);
    Side page{&serveWebPageConnection, pageTuned, "authorization page", state_->publicBudget,
              busy};
    asio::co_spawn(context_, acceptLoop(web_, state_, std::move(page)), asio::detached);
  }
  if (admin) startAdmin(std::move(admin->value()), busy);
  return std::nullopt;
}

void Gateway::startAdmin(std::shared_ptr<tcp::acceptor> acceptor, const std::string& busy) {
  admin_ = std::move(acceptor);
  adminEndpoint_ = admin_->local_endpoint();
  const bool tuned = tuneListener(*admin_);
  auto budget = std::make_shared<ConnectionBudget>(kMostAdminConnections, 0);
  Side operators{&serveAdminConnection, tuned, "admin", std::move(budget), busy};
  asio::co_spawn(context_, acceptLoop(admin_, state_, std::move(operators)), asio::detached);
}

Status Gateway::joinCluster() {
  const Settings& settings = state_->settings;
  Result<std::shared_ptr<tcp::acceptor>> node =
      listenOn(context_, settings.cluster.nodeListen, "other gateway nodes");
  if (!node.ok()) return node.error();
  node_ = std::move(node.value());
  nodeEndpoint_ = node_->local_endpoint();
  const bool nodesTuned = tuneListener(*node_);
  // Each carries a stream for one of the other nodes' visitors, and holds a data connection.
  const size_t most = 2 * settings.maxPublic;
  Side nodes{&serveNodeConnection, nodesTuned, "node-to-node",
             std::make_shared<ConnectionBudget>(most, most), ""};
  state_->cluster = std::make_shared<Cluster>(context_.get_executor(), settings.cluster,
                                              settings.nameGrace);
  state_->cluster->start(state_);
  asio::co_spawn(context_, acceptLoop(node_, state_, std::move(nodes)), asio::detached);
  return std::nullopt;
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
}

std::string Gateway::listeningLine() const {
  const std::string webPart = web_ ? endpointText(webEndpoint_) : "off";
  return "listening: control " + endpointText(controlEndpoint_) + " public " +
         endpointText(publicEndpoint_) + " web " + webPart + " domain " + state_->settings.domain +
         (publicTls_ ? " public-tls " + endpointText(publicTlsEndpoint_) : "") +
         (admin_ ? " admin " + endpointText(adminEndpoint_) : "") +
         (node_ ? " node " + state_->settings.cluster.nodeName + " " + endpointText(nodeEndpoint_)
                : "");
}

}  // namespace gateway
