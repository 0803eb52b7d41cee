/*
 * Opens the listeners for tunnel clients and public visitors, binds the authorization page, and
 * runs an accept loop on each of the two listeners. start() finishes its binding before it spawns
 * a loop, so a failed start serves nobody. An accepted socket passes its Side's budget, if there
 * is one, and is then served by a coroutine of its own on the acceptor's executor. stop() closes
 * the acceptors, which ends the loops, and stops the page; it does not itself close connections
 * already accepted.
 */
#include "gateway.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client_side.h"
#include "common/log.h"
#include "common/net.h"
#include "common/platform.h"
#include "http_head.h"
#include "public_side.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

using Serve = asio::awaitable<void> (*)(std::shared_ptr<GatewayState>, tcp::socket,
                                        tcp::endpoint, std::shared_ptr<void>);

// One side of the gateway: whom it serves, its budget, and what a refused connection is told.
struct Side {
  Serve serve;
  bool acceptedAreTuned;  // the listener's no-delay and keep-alive carry over to its sockets
  std::string what;  // "public", "tunnel client"
  std::shared_ptr<ConnectionBudget> budget;  // none: the side bounds its connections itself
  std::string refusal;  // written without waiting, then the connection is closed
};

constexpr char kPublicBusyMessage[] =
    "The gateway has too many connections open. Try again in a moment.";

// The result is both the key under which RefusalLog counts and part of the logged line, as in
// "public connection budget", so the two sides are counted apart.
std::string refusalCause(ConnectionBudget::Verdict verdict, const std::string& what) {
  return verdict == ConnectionBudget::Verdict::kTotalReached
             ? what + " connection budget"
             : what + " connections per address";
}

// Tells a connection over budget so without waiting for it, and closes it.
void refuseAtOnce(tcp::socket& socket, const std::string& refusal) {
  asio::error_code ignored;
  // Without this a full send buffer would hold up the accept loop, and with it the whole gateway
  // thread; now the page is cut short at worst.
  socket.non_blocking(true, ignored);
  (void)socket.write_some(asio::buffer(refusal), ignored);  // a fresh socket takes a short page
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(socket);
}

// Covers the process's own descriptor limit, the system-wide one and kernel memory. Other accept
// errors, such as a connection gone before it was taken, are retried without a pause.
bool isResourceShortage(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

// Accepts until the listener is closed. When the process runs out of descriptors it backs off
// for a moment instead of spinning, and logs that once per shortage.
asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<GatewayState> state, Side side) {
  auto executor = acceptor->get_executor();
  asio::steady_timer pause(executor);
  // `side` lives in this coroutine's frame, so the reference holds across the waits below.
  const std::string& what = side.what;
  // Set at the first shortage and cleared by the next successful accept, so a run of failures
  // gives one log line.
  bool short_ = false;
  for (;;) {
    tcp::endpoint peer;  // filled in by the accept itself, for no further call
    auto [ec, socket] = co_await acceptor->async_accept(peer, kNoThrow);
    if (!ec) {
      short_ = false;
      if (!side.acceptedAreTuned) tuneSocket(socket);
      std::shared_ptr<void> slot;
      // A side without a budget goes through as admitted, with a null slot.
      ConnectionBudget::Verdict verdict = ConnectionBudget::Verdict::kAdmitted;
      if (side.budget) verdict = side.budget->admit(peer.address(), slot);
      if (verdict != ConnectionBudget::Verdict::kAdmitted) {
        const std::string cause = refusalCause(verdict, what);
        state->refusals.note(cause, what + " connection from " + peer.address().to_string() +
                                        " refused: " + cause + " reached");
        refuseAtOnce(socket, side.refusal);
        continue;
      }
      // The slot travels with the connection, so its place in the budget stays taken while the
      // serving side keeps it.
      asio::co_spawn(executor, side.serve(state, std::move(socket), peer, std::move(slot)),
                     asio::detached);
      continue;
    }
    // Checked before the shortage: an accept may have failed for another reason just before stop()
    // closed the listener, and the loop must end then too.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (isResourceShortage(ec)) {
      if (!short_) logLine("accepting " + what + " connections: " + ec.message() + "; backing off");
      short_ = true;
      // The connection that could not be accepted can stay in the backlog, so the next accept
      // would fail at once.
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
  // Resolves synchronously, holding up start() until the answer comes. The passive flag makes an
  // empty host mean the wildcard address.
  auto results = resolver.resolve(split.value().host, split.value().port,
                                  tcp::resolver::passive, ec);
  if (ec) return errorFrom("resolve " + address, ec);
  if (results.empty()) return Error{"resolve " + address + ": no addresses"};
  // The first address is the one used: a name with both an IPv4 and an IPv6 address is listened on
  // at one of them.
  return results.begin()->endpoint();
}

Result<std::shared_ptr<tcp::acceptor>> listenOn(asio::io_context& context,
                                                const std::string& address,
                                                const std::string& what) {
  Result<tcp::endpoint> endpoint = endpointOf(context, address);
  if (!endpoint.ok()) return Error{"cannot listen for " + what + ": " + endpoint.error().text};
  auto acceptor = std::make_shared<tcp::acceptor>(context);
  asio::error_code ec;
  // Each step runs only while `ec` is clear, so the message names the first failure. The reuse
  // option must come before bind to have effect; it lets a restarted gateway bind while old
  // connections linger in TIME_WAIT.
  acceptor->open(endpoint.value().protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint.value(), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"cannot listen for " + what + " on " + address + ": " + ec.message()};
  return acceptor;
}

// Closing completes the pending accept with operation_aborted, which acceptLoop takes as its end.
// Closing twice does no harm.
void closeAcceptor(tcp::acceptor& acceptor) {
  asio::error_code ignored;
  acceptor.close(ignored);
}

std::string describe(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  // Brackets keep an IPv6 address's own colons apart from the one before the port.
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

}  // namespace

// web_ is built from state_, so the class must declare state_ before web_.
Gateway::Gateway(asio::io_context& context, GatewayOptions options)
    : context_(context),
      state_(std::make_shared<GatewayState>(std::move(options))),
      web_(context.get_executor(), state_) {}

// The accept loops share ownership of their acceptor and the state, so they can still wind down
// after the Gateway is gone.
Gateway::~Gateway() { stop(); }

Status Gateway::start() {
  // Both acceptors stay in locals until the checks are done, so an early return closes their ports
  // again.
  Result<std::shared_ptr<tcp::acceptor>> control =
      listenOn(context_, state_->options.controlAddress, "tunnel clients");
  if (!control.ok()) return control.error();
  Result<std::shared_ptr<tcp::acceptor>> publicSide =
      listenOn(context_, state_->options.publicAddress, "public HTTP");
  if (!publicSide.ok()) return publicSide.error();

  const std::string& webAddress = state_->options.webAddress;
  Result<HostPort> web = splitAddress(webAddress);
  if (!web.ok()) return Error{"cannot listen for the authorization page: " + web.error().text};
  // Stays -1 when the port is no number: "http" throws in stoi and is refused below, as is 70000,
  // which parses but is out of range.
  int port = -1;
  try {
    port = std::stoi(web.value().port);
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535)
    return Error{"cannot listen for the authorization page on " + webAddress + ": bad port"};
  Result<int> bound = web_.bind(web.value().host, port);
  if (!bound.ok()) {
    Error failed{"cannot listen for the authorization page on " + webAddress + ": " +
                 bound.error().text};
    if (state_->options.browserAuthorization) return failed;
    // No tunnel waits for the browser, so the page is not needed; the port is often taken by
    // the very web server that is to be tunnelled.
    logLine(failed.text + "; going on without it, as -authorize is never");
  }

  control_ = std::move(control.value());
  public_ = std::move(publicSide.value());
  // Read back from the socket, so that a configured port 0 shows as the port the system picked.
  controlEndpoint_ = control_->local_endpoint();
  publicEndpoint_ = public_->local_endpoint();
  webHost_ = web.value().host;
  // -1 stands for no page: start() then leaves the web server alone and listeningLine() prints
  // "web off".
  webPort_ = bound.ok() ? bound.value() : -1;
  // Keep-alive notices a client machine or a visitor that vanished.
  const bool clientsTuned = tuneListener(*control_);
  const bool visitorsTuned = tuneListener(*public_);
  // No budget, hence no refusal text: serveClientConnection bounds its connections through the
  // handshake queue and maxTunnels.
  Side clients{&serveClientConnection, clientsTuned, "tunnel client", nullptr, ""};
  Side visitors{&servePublicConnection, visitorsTuned, "public", state_->publicBudget,
                answerPage(503, "Service Unavailable", kPublicBusyMessage)};
  // This only queues the loops; nothing is accepted until the io_context runs.
  asio::co_spawn(context_, acceptLoop(control_, state_, std::move(clients)), asio::detached);
  asio::co_spawn(context_, acceptLoop(public_, state_, std::move(visitors)), asio::detached);
  if (webPort_ >= 0) web_.start();
  return std::nullopt;
}

// Works after a failed or absent start() too, as the acceptors are then null. Stopping the page
// joins its thread, so a page request that waits for the gateway's thread can hold this up until
// its answer limit passes.
void Gateway::stop() {
  if (control_) closeAcceptor(*control_);
  if (public_) closeAcceptor(*public_);
  web_.stop();
}

// Uses the endpoints that start() stores, so it is meaningful only after start() succeeded.
std::string Gateway::listeningLine() const {
  const std::string webHost = webHost_.find(':') != std::string::npos ? "[" + webHost_ + "]" : webHost_;
  const std::string webPart = webPort_ < 0 ? "off" : webHost + ":" + std::to_string(webPort_);
  return "listening: control " + describe(controlEndpoint_) + " public " +
         describe(publicEndpoint_) + " web " + webPart + " domain " + state_->options.domain;
}
