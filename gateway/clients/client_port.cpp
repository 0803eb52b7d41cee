#include "clients/client_port.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "clients/tunnel_life.h"
#include "cluster/cluster.h"
#include "cluster/node_link.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "limits/deadline.h"
#include "limits/source_address.h"
#include "protocol/messages.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr char kUnknownCommand[] = "expected REGISTER or DATA";
constexpr char kLineTooLong[] = "first line too long";
// REGISTER and DATA lines are about a hundred bytes; nothing more is read before the line feed.
constexpr size_t kMaxFirstLine = 4096;

struct FirstLine {
  std::string line;  // up to and including its line feed
  std::string rest;  // bytes that came right behind it
};

// Reads the connection's first line, waiting for its first bytes before any buffer is held.
// Fails with kLineTooLong when kMaxFirstLine bytes bring no line feed.
asio::awaitable<Result<FirstLine>> readFirstLine(tcp::socket& socket) {
  std::string bytes;
  for (;;) {
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waited) co_return errorFrom(waited);
    const size_t old = bytes.size();
    bytes.resize(kMaxFirstLine);
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(bytes.data() + old, kMaxFirstLine - old), kNoThrow);
    bytes.resize(old + n);
    if (const size_t end = bytes.find('\n', old); end != std::string::npos)
      co_return FirstLine{bytes.substr(0, end + 1), bytes.substr(end + 1)};
    if (ec) co_return errorFrom(ec);
    if (bytes.size() >= kMaxFirstLine) co_return Error{kLineTooLong};
  }
}

// Hands the data connection to the stream it names, which relays it from here on.
void pairDataConnection(const std::shared_ptr<State>& shared, tcp::socket socket, const std::string& id,
                        std::string early, const std::string& peer) {
  State& state = *shared;
  std::shared_ptr<PendingStream> stream = state.registry.claimStream(id);
  std::optional<std::string> elsewhere;
  if (!stream && state.cluster) elsewhere = state.cluster->nodeAddressOfStream(id);
  if (elsewhere) {
    // A front that spreads connections over the nodes brought it here; its stream waits there.
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   passDataConnection(shared, std::move(socket), id,
                                      std::move(*elsewhere), std::move(early), peer),
                   asio::detached);
    return;
  }
  if (!stream) {
    // Unknown, already paired or given up: nobody attaches to a stream that is not theirs.
    state.refusals.note("unknown stream",
                        "data connection from " + peer + " names no waiting stream: closed");
    closeQuietly(socket);
    return;
  }
  stream->data.emplace(std::move(socket));
  stream->fromData = std::move(early);
  stream->wake.cancel();
}

}  // namespace

asio::awaitable<void> serveClientConnection(std::shared_ptr<State> state, tcp::socket socket,
                                            tcp::endpoint from, std::shared_ptr<void>) {
  const std::string peer = endpointText(from);
  bool evicted = false;
  std::shared_ptr<void> slot = state->handshakes->enter(countedSource(from.address()), [&socket, &evicted] {
    evicted = true;
    closeQuietly(socket);
  });
  Result<FirstLine> first = Error{kEndOfStream};
  {
    Deadline limit(socket, state->settings.headWait);
    first = co_await readFirstLine(socket);
  }
  slot.reset();  // the connection has said what it is
  // An evicted connection is closed, even when its line was read just before: nothing pairs it.
  if (evicted) {
    state->refusals.note("handshake room", "connection from " + peer +
                                               " closed: its source held the most connections "
                                               "without a first line while newer ones waited for room");
    co_return;
  }
  if (!first.ok()) {
    if (first.error().text == kLineTooLong) {
      state->refusals.note("first line", "connection from " + peer + " refused: " +
                                             kLineTooLong);
      co_await refuseClient(socket, kLineTooLong);
      co_return;
    }
    closeQuietly(socket);
    co_return;
  }

  if (std::optional<std::string> id = dataStreamId(first.value().line)) {
    pairDataConnection(state, std::move(socket), *id, std::move(first.value().rest), peer);
    co_return;
  }
  if (std::optional<RegisterRequest> request = parseRegister(first.value().line)) {
    co_await serveTunnel(state, std::move(socket), std::move(*request), from);
    co_return;
  }
  state->refusals.note("unknown command",
                       "connection from " + peer + " opened with neither REGISTER nor DATA: closed");
  co_await refuseClient(socket, kUnknownCommand);
}

}  // namespace gateway
