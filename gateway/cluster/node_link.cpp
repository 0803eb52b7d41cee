/*
 * Runs both ends of the node-to-node link with the gateway's shared state. The listening end
 * greets, checks the command's proof and then either opens a stream of a local tunnel (OPEN) or
 * hands the socket to a stream already waiting here (DATA). The two meet in PendingStream: the
 * waiter sleeps on its wake timer, and whoever brings the data connection fills in data before
 * cancelling that timer. The dialling end proves itself, reads one reply and, for a data
 * connection that landed on this node, splices it to the node that waits for it.
 */
#include "cluster/node_link.h"

#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "cluster/cluster.h"
#include "cluster/node_auth.h"
#include "cluster/splice.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "common/trim.h"
#include "limits/deadline.h"
#include "tunnels/secrets.h"

using asio::ip::tcp;

namespace gateway {

namespace {

constexpr size_t kMostLine = 4096;
constexpr std::string_view kOpenCommand = "OPEN ";
constexpr std::string_view kDataCommand = "DATA ";
constexpr char kRefusedKeyword[] = "NO ";

struct Line {
  std::string line, rest;
};

// Reads one line of at most kMostLine bytes; what came behind it is kept.
asio::awaitable<Result<Line>> readLine(tcp::socket& socket) {
  std::string bytes;
  for (;;) {
    // The string is stretched to the limit to serve as the read buffer, then cut back to what
    // really arrived, so filler bytes are never searched. The search starts at old because the
    // earlier bytes held no line feed.
    const size_t old = bytes.size();
    bytes.resize(kMostLine);
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(bytes.data() + old, kMostLine - old), kNoThrow);
    bytes.resize(old + n);
    if (const size_t end = bytes.find('\n', old); end != std::string::npos)
      co_return Line{bytes.substr(0, end + 1), bytes.substr(end + 1)};
    if (ec) co_return errorFrom(ec);
    // A full buffer without a line feed has to end the loop here: the next read would have no
    // room, complete at once with 0 bytes and repeat forever.
    if (bytes.size() >= kMostLine) co_return Error{"a node-to-node line too long"};
  }
}

std::string nonce() { return newSecretId(); }

// "NO <status> <reason>\n"
std::string refusedLine(int status, const std::string& reason) {
  return kRefusedKeyword + std::to_string(status) + " " + reason + "\n";
}

asio::awaitable<void> refuse(tcp::socket& socket, int status, const std::string& reason) {
  // asio::buffer does not copy, so the line is a local that lives in this coroutine until the
  // write is done.
  const std::string line = refusedLine(status, reason);
  (void)co_await asio::async_write(socket, asio::buffer(line), kNoThrow);  // ending anyway
  endConnection(socket);
}

// Opens a stream of a tunnel of this node for another node's visitor, as the public side does
// for its own: OPEN to the client, then the wait for its data connection.
asio::awaitable<void> serveOpen(std::shared_ptr<State> state, tcp::socket socket,
                                std::string subdomain, std::string acceptance) {
  Cluster& cluster = *state->cluster;
  // Without a valid lease the name may already belong to another node, so even a tunnel still in
  // the registry is answered as missing.
  std::shared_ptr<Tunnel> tunnel =
      cluster.serving() ? state->registry.activeTunnel(subdomain) : nullptr;
  if (!tunnel) {
    co_await refuse(socket, 404, "no such tunnel on this node");
    co_return;
  }
  // The limit is checked before openStream, so a refused request leaves no pending stream behind.
  // With a limit of 8, the request that finds 8 waiting gets the 503.
  const size_t waiting = state->ready->waitingRequests(*tunnel);
  if (waiting >= state->settings.maxWaitingStreams) {
    state->refusals.note("waiting streams", "forwarded request for tunnel " + tunnel->subdomain +
                                                ": too many requests wait for its client, 503");
    co_await refuse(socket, 503, "too many requests wait for this tunnel's client");
    co_return;
  }
  std::shared_ptr<PendingStream> stream =
      state->registry.openStream(tunnel, co_await asio::this_coro::executor);
  // Nothing suspends between openStream and this wait, so no other coroutine can cancel the timer
  // before someone waits on it. The wait's result is ignored because expiry, pairing and the
  // tunnel's end all lead here; stream->data alone tells whether a connection came.
  stream->wake.expires_after(state->settings.dataWait);
  (void)co_await stream->wake.async_wait(kNoThrow);  // cancelled by pairing or the tunnel's end
  if (!stream->data) {
    // Dropped before the refusal is written, since that write suspends and a late data connection
    // could otherwise still be paired with a request that has been given up.
    state->registry.dropStream(*tunnel, stream->id);
    co_await refuse(socket, 502, "no data connection from the tunnel's client");
    co_return;
  }
  // The acceptance goes out only once the client's data connection is there; until then the
  // dialler can still be given a status instead. It must also precede the spliced bytes, as the
  // dialler reads it as a line.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(acceptance), kNoThrow);
  if (ec) {
    resetConnection(*stream->data);
    closeQuietly(socket);
    co_return;
  }
  // What the client sent behind its DATA line goes on to the visitor's node first.
  (void)co_await splice(std::move(socket), std::move(*stream->data), std::move(stream->fromData), "");
}

// Pairs a data connection that reached another node with its stream waiting here.
asio::awaitable<void> serveData(std::shared_ptr<State> state, tcp::socket socket, std::string id,
                                std::string acceptance, std::string early) {
  std::shared_ptr<PendingStream> stream = state->registry.claimStream(id);
  if (!stream) {
    state->refusals.note("unknown stream",
                         "a data connection passed on by another node names no waiting stream");
    co_await refuse(socket, 502, "no such stream");
    co_return;
  }
  // Written before the socket is handed over: once woken, the waiting side may send stream bytes
  // on it, and the dialler expects the acceptance line first.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(acceptance), kNoThrow);
  if (ec) {
    closeQuietly(socket);
    stream->wake.cancel();  // its request learns at once that no data came
    co_return;
  }
  // The socket and the early bytes must be in place before the cancel, because the woken waiter
  // takes an empty data for a failure.
  stream->data.emplace(std::move(socket));
  stream->fromData = std::move(early);
  stream->wake.cancel();
}

}  // namespace

asio::awaitable<void> serveNodeConnection(std::shared_ptr<State> state, tcp::socket socket,
                                          tcp::endpoint from, std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  const std::string peer = endpointText(from);
  const std::string& secret = state->cluster->settings().nodeSecret;
  const std::string mine = nonce();
  const std::string greeting = composeNodeGreeting(mine);
  Result<Line> first = Error{kEndOfStream};
  {
    // Covers the greeting and the command line only. The block ends the deadline before an OPEN
    // waits for its client or a long stream is spliced, neither of which may be cut off by the
    // head wait.
    Deadline limit(socket, state->settings.headWait);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(greeting), kNoThrow);
    if (!ec) first = co_await readLine(socket);
  }
  std::optional<NodeCommand> command;
  // A failed read, a malformed line and a wrong proof end alike: the connection is closed without
  // a NO line, so the dialler learns no cause.
  if (first.ok()) command = parseNodeCommand(first.value().line);
  if (!command || !provenCommand(secret, mine, *command)) {
    state->refusals.note("node proof", "node-to-node connection from " + peer +
                                           " closed: it did not prove it knows the cluster's "
                                           "secret");
    closeQuietly(socket);
    co_return;
  }
  // Made here, where the nonce is known, but sent by serveOpen or serveData only when they can do
  // what was asked.
  std::string acceptance = composeNodeAcceptance(secret, mine, *command);
  const std::string& text = command->command;
  // rfind from position 0 tests for a prefix, so "OPEN demo" passes "demo" on as the subdomain.
  if (text.rfind(kOpenCommand, 0) == 0) {
    co_await serveOpen(state, std::move(socket), text.substr(kOpenCommand.size()),
                       std::move(acceptance));
  } else if (text.rfind(kDataCommand, 0) == 0) {
    co_await serveData(state, std::move(socket), text.substr(kDataCommand.size()),
                       std::move(acceptance), std::move(first.value().rest));
  } else {
    co_await refuse(socket, 502, "unknown command");
  }
}

// Asks as the other askNode does, with the secret and the data wait taken from the gateway's
// state. The answer's status stays 502 unless a NO line brings one from 400 to 599.
asio::awaitable<NodeAnswer> askNode(std::shared_ptr<State> state, std::string address,
                                    std::string command) {
  NodeAnswer answer;
  Result<tcp::socket> connected = co_await connectTcp(address, state->settings.dataWait);
  if (!connected.ok()) {
    answer.reason = "the node that holds it cannot be reached: " + connected.error().text;
    co_return answer;
  }
  tcp::socket socket = std::move(connected.value());
  const std::string& secret = state->cluster->settings().nodeSecret;
  Result<Line> reply = Error{kEndOfStream};
  bool proven = false;
  {
    // One second more than the data wait, which serveOpen may use up before it answers 502; with
    // equal limits this end could give up just before that answer came.
    Deadline limit(socket, state->settings.dataWait + std::chrono::seconds(1));
    Result<Line> greeting = co_await readLine(socket);
    std::optional<std::string> theirs;
    if (greeting.ok()) theirs = nodeGreetingNonce(greeting.value().line);
    if (theirs) {
      const std::string mine = nonce();
      const std::string line = composeNodeCommand(secret, *theirs, command, mine);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kNoThrow);
      if (!ec) reply = co_await readLine(socket);
      if (reply.ok()) proven = provenAcceptance(secret, *theirs, command, mine, reply.value().line);
    }
  }
  if (proven) {
    // The bytes behind the acceptance already belong to the stream, so they travel with the socket
    // and must be delivered before anything read from it later.
    answer.stream.emplace(NodeStream{std::move(socket), std::move(reply.value().rest)});
    co_return answer;
  }
  closeQuietly(socket);
  if (reply.ok() && reply.value().line.rfind(kRefusedKeyword, 0) == 0) {
    const std::string rest = reply.value().line.substr(sizeof(kRefusedKeyword) - 1);
    answer.status = std::atoi(rest.c_str());
    if (answer.status < 400 || answer.status > 599) answer.status = 502;
    const size_t space = rest.find(' ');
    answer.reason = space == std::string::npos ? "" : std::string(trimLine(rest.substr(space + 1)));
    co_return answer;
  }
  answer.reason = "the node that holds it did not answer as a node of this cluster";
  co_return answer;
}

asio::awaitable<void> passDataConnection(std::shared_ptr<State> state, tcp::socket data,
                                         std::string id, std::string address, std::string early,
                                         std::string peer) {
  ++state->cluster->counters.forwardedDataConnections;
  NodeAnswer answer = co_await askNode(state, address, std::string(kDataCommand) + id);
  if (!answer.stream) {
    state->refusals.note("passed data connection", "data connection from " + peer +
                                                       " for another node's stream: " +
                                                       answer.reason + "; closed");
    // Only the client's connection is left to close; askNode has closed its own socket or never
    // had one.
    closeQuietly(data);
    co_return;
  }
  // Each early part goes to the opposite side first: what the node sent behind its acceptance to
  // the client, and what the client sent behind its DATA line to the node. The client is side a,
  // so aToB is logged as bytes in.
  const SpliceCounts counts = co_await splice(std::move(data), std::move(answer.stream->socket),
                                              std::move(answer.stream->early), std::move(early));
  logLine("data connection from " + peer + " passed on to " + address + ": " +
          std::to_string(counts.aToB) + " bytes in, " + std::to_string(counts.bToA) + " bytes out");
}

}  // namespace gateway
