#include "ports/handed_visitors.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/net.h"
#include "handover/passed_socket.h"
#include "ports/public_port.h"

namespace gateway {

bool handVisitorOn(PublicConnection& visitor, PacketChannel& next) {
  if (visitor.stream.isTls() || !visitor.unread.empty()) return false;
  asio::ip::tcp::socket& socket = visitor.stream.socket();
  // An HTTP/2 stream's end of its local pair lives with its connection in this process.
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  if (::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6))
    return false;
  const Message message{MessageKind::kIdleVisitor,
                        {visitor.from.to_string(), visitor.tlsAtFront ? "1" : "0"}};
  // Many may go at once: they leave room for the asks for streams, which must not be lost.
  if (!next.trySendLeavingRoom(message, socket.native_handle())) return false;
  visitor.handedOn = true;
  // A plain close, never a shutdown, which would end the connection for both. An accepted or
  // received socket is one that asio takes out of its event loop before it closes it, so the
  // next process's use of the connection does not wake this one.
  closeQuietly(socket);
  return true;
}

void serveHandedVisitor(const std::shared_ptr<const PublicPortServices>& services,
                        ConnectionBudget& budget, const asio::any_io_executor& executor,
                        Packet packet) {
  const std::vector<std::string>& fields = packet.message.fields;
  if (fields.size() != 2 || (fields[1] != "0" && fields[1] != "1") ||
      !packet.descriptor.valid())
    return;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(fields[0], ec);
  if (ec) return;
  Result<asio::ip::tcp::socket> socket =
      socketOfPassed(executor, packet.descriptor);
  if (!socket.ok()) return;
  const asio::ip::tcp::endpoint peer = socket.value().remote_endpoint(ec);
  if (ec) return;  // the visitor has gone meanwhile
  std::shared_ptr<void> slot;
  const ConnectionBudget::Verdict verdict = budget.admit(address, slot);
  if (verdict != ConnectionBudget::Verdict::kAdmitted) {
    // The same budgets bound this process as accepted connections; the visitor sends its next
    // request again on a new connection.
    const RefusalCause cause(verdict == ConnectionBudget::Verdict::kTotalReached
                                 ? Refusal::kConnectionBudget
                                 : Refusal::kConnectionsPerAddress,
                             "public");
    services->telemetry->refusals.note(cause, "public connection handed over from " +
                                                  address.to_string() + " closed: " +
                                                  causeText(cause) + " reached");
    closeQuietly(socket.value());
    return;
  }
  ConnectionOrigin from{asio::ip::tcp::endpoint(address, peer.port()), fields[1] == "1", true};
  asio::co_spawn(executor,
                 servePublicConnection(services, std::move(socket.value()), from, std::move(slot)),
                 asio::detached);
}

}  // namespace gateway
