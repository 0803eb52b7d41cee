#include "ports/client_port.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/line_reader.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "core/source_address.h"
#include "limits/deadline.h"
#include "ports/data_pass_on.h"
#include "ports/take_over.h"
#include "ports/tunnel_life.h"
#include "protocol/messages.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr char kUnknownCommand[] = "expected REGISTER or DATA";
constexpr char kLineTooLong[] = "first line too long";
// REGISTER and DATA lines are about a hundred bytes; nothing more is read before the line feed.
constexpr size_t kMaxFirstLine = 4096;

// Hands the data connection to the stream it names, which relays it from here on.
void pairDataConnection(const std::shared_ptr<const ClientPortServices>& services,
                        tcp::socket socket, const std::string& id, std::string early,
                        const tcp::endpoint& from) {
  std::shared_ptr<PendingStream> stream = services->registry->claimStream(id);
  std::optional<std::string> elsewhere;
  if (!stream && services->cluster) elsewhere = services->cluster->nodeAddressOfStream(id);
  if (elsewhere) {
    // A front that spreads connections over the nodes brought it here; its stream waits there.
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   passDataConnection(services, std::move(socket), id, std::move(*elsewhere),
                                      std::move(early), from),
                   asio::detached);
    return;
  }
  if (!stream && services->previous && passBack(*services->previous, socket, id, early)) {
    // The process this one took over from announced it: it waits there while that one drains.
    closeQuietly(socket);
    return;
  }
  if (!stream) {
    // Unknown, already paired or given up: nobody attaches to a stream that is not theirs.
    services->telemetry->refusals.note(
        Refusal::kUnknownStream,
        "data connection from " + endpointText(from) + " names no waiting stream: closed");
    closeQuietly(socket);
    return;
  }
  stream->pair(std::move(socket), std::move(early));
}

}  // namespace

asio::awaitable<void> serveClientConnection(std::shared_ptr<const ClientPortServices> services,
                                            tcp::socket socket, tcp::endpoint from,
                                            std::shared_ptr<void>) {
  const std::string peer = endpointText(from);
  RefusalLog& refusals = services->telemetry->refusals;
  bool evicted = false;
  std::shared_ptr<void> slot =
      services->handshakes->enter(countedSource(from.address()), [&socket, &evicted] {
        evicted = true;
        closeQuietly(socket);
      });
  // Waits for the first bytes before it holds a buffer: many silent connections hold nothing.
  LineReader reader(socket, kMaxFirstLine, true);
  Result<std::string> first = Error{kEndOfStream};
  {
    Deadline limit(socket, services->settings->headWait);
    first = co_await reader.readLine();
  }
  slot.reset();  // the connection has said what it is
  // An evicted connection is closed, even when its line was read just before: nothing pairs it.
  if (evicted) {
    refusals.note(Refusal::kHandshakeRoom,
                  "connection from " + peer +
                      " closed: its source held the most connections without a first line while "
                      "newer ones waited for room");
    co_return;
  }
  if (!first.ok()) {
    if (reader.lineTooLong()) {
      refusals.note(Refusal::kFirstLine, "connection from " + peer + " refused: " + kLineTooLong);
      co_await refuseClient(socket, kLineTooLong);
      co_return;
    }
    closeQuietly(socket);
    co_return;
  }
  const asio::const_buffer behind = reader.takeBuffered();
  std::string rest(static_cast<const char*>(behind.data()), behind.size());
  reader.releaseBuffer();  // a control connection lives long and reads nothing more through it

  if (std::optional<std::string> id = dataStreamId(first.value())) {
    pairDataConnection(services, std::move(socket), *id, std::move(rest), from);
    co_return;
  }
  if (std::optional<RegisterRequest> request = parseRegister(first.value())) {
    co_await serveTunnel(services, std::move(socket), std::move(*request), from);
    co_return;
  }
  refusals.note(Refusal::kUnknownCommand,
                "connection from " + peer + " opened with neither REGISTER nor DATA: closed");
  co_await refuseClient(socket, kUnknownCommand);
}

}  // namespace gateway
