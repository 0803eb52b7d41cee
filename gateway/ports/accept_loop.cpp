#include "ports/accept_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/platform.h"
#include "stream/proxy_header.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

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
void admitAndServe(Telemetry& telemetry, const Side& side, tcp::socket socket,
                   const ConnectionOrigin& origin) {
  const tcp::endpoint& visitor = origin.endpoint;
  std::shared_ptr<void> slot;
  ConnectionBudget::Verdict verdict = ConnectionBudget::Verdict::kAdmitted;
  if (side.budget) verdict = side.budget->admit(visitor.address(), slot);
  if (verdict != ConnectionBudget::Verdict::kAdmitted) {
    const RefusalCause cause(verdict == ConnectionBudget::Verdict::kTotalReached
                                 ? Refusal::kConnectionBudget
                                 : Refusal::kConnectionsPerAddress,
                             side.what);
    telemetry.refusals.note(cause, side.what + " connection from " +
                                       visitor.address().to_string() + " refused: " +
                                       causeText(cause) + " reached");
    refuseAtOnce(socket, side.refusal);
    return;
  }
  auto executor = socket.get_executor();
  asio::co_spawn(executor, side.serve(std::move(socket), origin, std::move(slot)),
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
asio::awaitable<void> admitFromFront(std::shared_ptr<Telemetry> telemetry, Side side,
                                     tcp::socket socket, tcp::endpoint front) {
  Result<ConnectionOrigin> visitor = co_await readProxyHeader(socket, front, side.headerWait);
  if (!visitor.ok()) {
    telemetry->refusals.note(Refusal::kProxyHeader,
                             side.what + " connection from the trusted front " +
                                 front.address().to_string() + " closed: " + visitor.error().text);
    closeQuietly(socket);
    co_return;
  }
  admitAndServe(*telemetry, side, std::move(socket), visitor.value());
}

}  // namespace

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Side side,
                                 std::shared_ptr<Telemetry> telemetry) {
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
      if (isTrustedFront(side.fronts, peer.address())) {
        asio::co_spawn(executor, admitFromFront(telemetry, side, std::move(socket), peer),
                       asio::detached);
      } else {
        admitAndServe(*telemetry, side, std::move(socket), ConnectionOrigin{peer});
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

}  // namespace gateway
