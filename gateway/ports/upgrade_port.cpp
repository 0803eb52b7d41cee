#include "ports/upgrade_port.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "handover/passed_socket.h"
#include "handover/peer_check.h"
#include "handover/start_process.h"
#include "ports/take_over.h"
#include "protocol/messages.h"
#include "tunnels/tunnel_record.h"

using asio::local::stream_protocol;

namespace gateway {

namespace {

constexpr auto kRequestWait = std::chrono::seconds(5);  // the command sends at once
constexpr auto kReapWait = std::chrono::milliseconds(500);
constexpr auto kWriterPoll = std::chrono::milliseconds(5);
constexpr char kTakeOverFlag[] = "-take-over-fd";
constexpr char kKeepsServing[] = "; this gateway goes on serving";
constexpr char kStranger[] = "not this gateway's user";

// The index that `text` gives in decimal when it is below `count`; nothing otherwise.
std::optional<size_t> indexIn(const std::string& text, size_t count) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  size_t index = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  if (index >= count) return std::nullopt;
  return index;
}

// Only the gateway's own user (and root) can connect, and only a few at once are served.
constexpr size_t kMostUpgradeConnections = 4;

// One upgrade at a time; every connection of the handover socket shares it.
struct UpgradeState {
  bool running = false;
  size_t connections = 0;
};

// Counts a connection of the handover socket while it is served.
struct Counted {
  explicit Counted(UpgradeState& s) : state(s) { ++state.connections; }
  ~Counted() { --state.connections; }
  UpgradeState& state;
};

asio::awaitable<void> answer(stream_protocol::socket& socket, bool upgraded, std::string text) {
  Message message{MessageKind::kAnswer, {upgraded ? kAnswerUpgraded : kAnswerFailed, text}};
  Result<std::string> block = encodeMessage(message);
  if (!block.ok()) co_return;
  const std::string framed = lengthPrefix(block.value().size()) + block.value();
  (void)co_await asio::async_write(socket, asio::buffer(framed), kNoThrow);  // ending anyway
}

// The command's request: its binary and options.
asio::awaitable<Result<Message>> readRequest(stream_protocol::socket& socket) {
  asio::steady_timer limit(socket.get_executor());
  limit.expires_after(kRequestWait);
  limit.async_wait([&socket](asio::error_code ec) {
    asio::error_code ignored;
    if (!ec) socket.close(ignored);
  });
  unsigned char prefix[kStreamLengthBytes];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), kNoThrow);
  if (ec) co_return errorFrom("upgrade request", ec);
  const size_t length = prefixedLength(prefix);
  if (length > kMostMessageBytes) co_return Error{"upgrade request: too long"};
  std::string block(length, '\0');
  auto [bodyEc, got] = co_await asio::async_read(socket, asio::buffer(block), kNoThrow);
  limit.cancel();
  if (bodyEc) co_return errorFrom("upgrade request", bodyEc);
  Result<Message> message = parseMessage(block);
  if (!message.ok()) co_return message.error();
  if (message.value().kind != MessageKind::kUpgrade || message.value().fields.empty())
    co_return Error{"upgrade request: not one"};
  co_return message;
}

// Whether the stream is one of the tunnel's ready ones, which end with its handover.
bool isReady(const Tunnel& tunnel, const std::string& id) {
  for (const ReadyStream& ready : tunnel.ready.streams) {
    if (ready.stream->id == id) return true;
  }
  return false;
}

// From now on the next process writes the tunnel's OPEN lines for this one, beginning with
// those that waited while it was handed: their requests are read here and wait for data
// connections that the next process passes back.
void routeStreamsThroughNext(const std::shared_ptr<PacketChannel>& next,
                             const std::shared_ptr<const UpgradePortServices>& services,
                             Tunnel& tunnel) {
  // The telemetry alone: the services hold the registry, which holds the tunnel.
  tunnel.announceThroughNext = [next, telemetry = services->telemetry,
                                name = tunnel.subdomain](const std::string& id) {
    if (next->trySend(Message{MessageKind::kAnnounce, {name, id}}, -1)) return;
    telemetry->refusals.note(
        Refusal::kStreamAskedOfNext,
        "a request for tunnel " + name +
            " could not ask the next gateway to announce its stream: it waits for nothing");
  };
  const std::string unwritten = std::move(tunnel.outbox);
  tunnel.outbox.clear();
  tunnel.queuedLines = 0;
  for (size_t at = 0, end; (end = unwritten.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::optional<std::string> id =
        openStreamId(std::string_view(unwritten).substr(at, end + 1 - at));
    if (id && tunnel.pendingStreams.contains(*id) && !isReady(tunnel, *id))
      tunnel.announceThroughNext(*id);
  }
}

// The tunnel's ready streams whose data connection is there go with it, so that the next
// process's first requests need no round trip; one that cannot be sent ends at the client
// without a row, as every ready stream did before.
void handReadyStreams(PacketChannel& next, ReadyStreams& ready, Tunnel& tunnel) {
  const auto now = std::chrono::steady_clock::now();
  for (ReadyStream& handed : ready.takePaired(tunnel)) {
    PendingStream& stream = *handed.stream;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - handed.announced);
    Message message{MessageKind::kReadyStream,
                    {tunnel.subdomain, stream.id, std::to_string(age.count()), stream.fromData}};
    // Many go at once: they leave room for the asks for streams, which must not be lost.
    (void)next.trySendLeavingRoom(message, stream.data->native_handle());  // else it ends
    closeQuietly(*stream.data);  // the next process holds its own copy
  }
}

// What the upgrade hands over, and undoes when it fails.
struct Handing {
  std::shared_ptr<const UpgradePortServices> services;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  std::vector<bool> rejected;
  bool paused = false;

  void pause() {
    services->accepting(false);
    paused = true;
    tunnels = services->registry->registeredTunnels();
    for (std::shared_ptr<Tunnel>& waiting : services->registry->waitingTunnels())
      tunnels.push_back(std::move(waiting));
    rejected.assign(tunnels.size(), false);
    for (const std::shared_ptr<Tunnel>& tunnel : tunnels) pauseControlLines(*tunnel);
  }
  bool anyWriting() const {
    for (const std::shared_ptr<Tunnel>& tunnel : tunnels) {
      if (tunnel->writing) return true;
    }
    return false;
  }
  void undo() {
    for (const std::shared_ptr<Tunnel>& tunnel : tunnels) resumeControlLines(tunnel);
    if (paused) services->accepting(true);
  }
  // The new process serves them now: this one closes its copies without a shutdown, which
  // would end the connection for both.
  size_t finish(const std::shared_ptr<PacketChannel>& next) {
    size_t handed = 0;
    for (size_t i = 0; i < tunnels.size(); ++i) {
      const std::shared_ptr<Tunnel>& tunnel = tunnels[i];
      if (rejected[i]) {
        resumeControlLines(tunnel);
        continue;
      }
      tunnel->handedOver = true;
      tunnel->active = false;
      tunnel->browserWait.cancel();  // its session waits in the new process now
      closeQuietly(tunnel->control);
      handReadyStreams(*next, *services->ready, *tunnel);
      routeStreamsThroughNext(next, services, *tunnel);
      ++handed;
    }
    return handed;
  }
};

// Hands everything to the new process over `channel` until it says it serves; else why not.
asio::awaitable<Status> exchange(PacketChannel& channel, Handing& handing) {
  Result<Packet> hello = co_await channel.receive();
  if (!hello.ok()) co_return Error{"the new gateway ended before it took over"};
  if (hello.value().message.kind == MessageKind::kRefused &&
      hello.value().message.fields.size() == 1)
    co_return Error{"the new gateway refused its options: " + hello.value().message.fields[0]};
  if (hello.value().message.kind != MessageKind::kHello)
    co_return Error{"the new gateway did not greet as one"};
  handing.pause();
  for (const HandedListener& listener : handing.services->listeners()) {
    Message handed{MessageKind::kListener, {listener.role, listener.configured, listener.bound}};
    Status sent = co_await channel.send(std::move(handed), listener.descriptor);
    if (sent) co_return Error{"handing over the listeners: " + sent->text};
  }
  Message numbering{MessageKind::kStreamNumbering,
                    {std::to_string(handing.services->streamsNumbered())}};
  Status numbered = co_await channel.send(std::move(numbering));
  if (numbered) co_return Error{"handing over: " + numbered->text};
  if (std::string keys = handing.services->ticketKeys(); !keys.empty()) {
    Message tickets{MessageKind::kTicketKeys, {std::move(keys)}};
    Status sentKeys = co_await channel.send(std::move(tickets));
    if (sentKeys) co_return Error{"handing over: " + sentKeys->text};
  }
  // Each tunnel starts at the next process on a line boundary.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer poll(executor);
  while (handing.anyWriting() && channel.isOpen()) {
    poll.expires_after(kWriterPoll);
    (void)co_await poll.async_wait(kNoThrow);
  }
  for (size_t i = 0; i < handing.tunnels.size(); ++i) {
    Tunnel& tunnel = *handing.tunnels[i];
    if (!tunnel.control.is_open()) {
      handing.rejected[i] = true;  // it ended meanwhile: its reader tells
      continue;
    }
    TunnelRecord record{tunnel.subdomain, tokenDigest(tunnel.token), tunnel.peer, tunnel.source,
                        tunnel.sessionId, tunnel.formToken, std::chrono::milliseconds(0)};
    if (!tunnel.sessionId.empty()) {
      const auto left = tunnel.browserWait.expiry() - std::chrono::steady_clock::now();
      record.waitLeft = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    Message handed{MessageKind::kTunnel, {std::to_string(i), encodeTunnelRecord(record)}};
    Status sent = co_await channel.send(std::move(handed), tunnel.control.native_handle());
    if (sent) co_return Error{"handing over the tunnels: " + sent->text};
  }
  if (handing.services->clusterLease) {
    // Last, so that the new process renews the lease that the node holds now.
    const std::optional<int64_t> lease = handing.services->clusterLease();
    if (!lease) co_return Error{"this node holds no lease of its cluster to hand over"};
    Message leased{MessageKind::kClusterLease,
                   {handing.services->settings->cluster.nodeName, std::to_string(*lease)}};
    Status sentLease = co_await channel.send(std::move(leased));
    if (sentLease) co_return Error{"handing over: " + sentLease->text};
  }
  Message end{MessageKind::kEnd, {}};
  Status sent = co_await channel.send(std::move(end));
  if (sent) co_return Error{"handing over: " + sent->text};
  for (;;) {
    Result<Packet> reply = co_await channel.receive();
    if (!reply.ok()) co_return Error{"the new gateway ended before it took over"};
    const Message& message = reply.value().message;
    if (message.kind == MessageKind::kReady) break;
    if (message.kind == MessageKind::kFailed && message.fields.size() == 1)
      co_return Error{"the new gateway could not start: " + message.fields[0]};
    if (message.kind != MessageKind::kRejected || message.fields.size() != 2)
      co_return Error{"the new gateway answered out of place"};
    const std::optional<size_t> index = indexIn(message.fields[0], handing.tunnels.size());
    if (!index) co_return Error{"the new gateway rejected no tunnel"};
    handing.rejected[*index] = true;
    logLine("upgrade: the new gateway refused the record of tunnel " +
            handing.tunnels[*index]->subdomain + " (" + message.fields[1] +
            "); this gateway keeps it");
  }
  co_return std::nullopt;
}

asio::awaitable<void> serveUpgrade(std::shared_ptr<const UpgradePortServices> services,
                                   std::shared_ptr<UpgradeState> state,
                                   stream_protocol::socket socket) {
  RefusalLog& refusals = services->telemetry->refusals;
  const Counted counted(*state);
  const std::optional<PeerCredentials> peer = peerCredentials(socket.native_handle());
  if (!peer || !peerIsOwnUser(*peer)) {
    refusals.note(Refusal::kUpgradeStranger,
                  "upgrade request refused: it comes from " +
                      (peer ? "uid " + std::to_string(peer->uid) + " (pid " +
                                  std::to_string(peer->pid) + ")"
                            : std::string("an unknown peer")) +
                      ", not this gateway's user");
    // Read before the answer, so that closing does not reset the connection under it.
    (void)co_await readRequest(socket);
    co_await answer(socket, false, kStranger);
    co_return;
  }
  Result<Message> request = co_await readRequest(socket);
  if (!request.ok()) {
    refusals.note(Refusal::kUpgradeRequest, "upgrade request refused: " + request.error().text);
    co_return;
  }
  if (state->running) {
    refusals.note(Refusal::kUpgradeRequest, "upgrade request refused: one is under way");
    co_await answer(socket, false, "an upgrade of this gateway is already under way");
    co_return;
  }
  state->running = true;
  const std::vector<std::string>& fields = request.value().fields;
  const std::string binary = fields.front();
  std::vector<std::string> args{kTakeOverFlag, ""};
  args.insert(args.end(), fields.begin() + 1, fields.end());

  Result<std::pair<UniqueFd, UniqueFd>> pair = packetSocketPair();
  if (!pair.ok()) {
    state->running = false;
    logLine("upgrade failed: " + pair.error().text + kKeepsServing);
    co_await answer(socket, false, pair.error().text);
    co_return;
  }
  UniqueFd theirs = std::move(pair.value().second);
  args[1] = std::to_string(theirs.get());
  Result<pid_t> started = startProcess(binary, args, theirs.get());
  theirs.reset();
  if (!started.ok()) {
    state->running = false;
    logLine("upgrade failed: " + started.error().text + kKeepsServing);
    co_await answer(socket, false, started.error().text);
    co_return;
  }
  const pid_t pid = started.value();
  logLine("upgrade: started " + binary + " as pid " + std::to_string(pid));
  auto executor = socket.get_executor();
  auto channel = std::make_shared<PacketChannel>(executor, std::move(pair.value().first));
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer limit(executor);
  limit.expires_after(kTakeOverWait);
  limit.async_wait([channel, timedOut](asio::error_code ec) {
    if (ec) return;
    *timedOut = true;
    channel->close();
  });
  Handing handing{services, {}, {}, false};
  Status outcome = co_await exchange(*channel, handing);
  limit.cancel();
  if (outcome) {
    channel->close();
    handing.undo();
    state->running = false;
    const std::string why = (*timedOut ? "the new gateway did not take over within " +
                                             std::to_string(kTakeOverWait.count()) + "s"
                                       : outcome->text) +
                            " (pid " + std::to_string(pid) + " " + reapProcess(pid, kReapWait) +
                            ")";
    logLine("upgrade failed: " + why + kKeepsServing);
    co_await answer(socket, false, why);
    co_return;
  }
  const size_t handed = handing.finish(channel);
  logLine("upgrade: pid " + std::to_string(pid) + " serves now, " + std::to_string(handed) +
          " tunnels handed over; draining");
  asio::co_spawn(executor, takePassedBack(services, channel), asio::detached);
  services->handedOver(pid, channel);
  co_await answer(socket, true, "upgraded to pid " + std::to_string(pid));
}

}  // namespace

asio::awaitable<void> upgradeAcceptLoop(std::shared_ptr<const UpgradePortServices> services,
                                        std::shared_ptr<stream_protocol::acceptor> acceptor) {
  auto state = std::make_shared<UpgradeState>();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    if (state->connections >= kMostUpgradeConnections) {
      services->telemetry->refusals.note(
          Refusal::kUpgradeRequest, "upgrade request refused: " +
                                        std::to_string(kMostUpgradeConnections) +
                                        " connections of the handover socket are served already");
      continue;  // the socket closes here
    }
    asio::co_spawn(acceptor->get_executor(), serveUpgrade(services, state, std::move(socket)),
                   asio::detached);
  }
}

asio::awaitable<void> takePassedBack(std::shared_ptr<const UpgradePortServices> services,
                                     std::shared_ptr<PacketChannel> channel) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Result<Packet> packet = co_await channel->receive();
    if (!packet.ok()) co_return;  // the new process ended, or this one is ending
    Message& message = packet.value().message;
    if (message.kind != MessageKind::kDataConnection || message.fields.size() != 2 ||
        !packet.value().descriptor.valid())
      continue;
    Result<asio::ip::tcp::socket> passed = socketOfPassed(executor, packet.value().descriptor);
    if (!passed.ok()) continue;
    asio::ip::tcp::socket& socket = passed.value();
    std::shared_ptr<PendingStream> stream = services->registry->claimStream(message.fields[0]);
    // A stream that the process before this one asked for through it goes on back there.
    const std::shared_ptr<PacketChannel> previous = services->previous();
    if (!stream && previous && passBack(*previous, socket, message.fields[0], message.fields[1])) {
      closeQuietly(socket);
      continue;
    }
    if (!stream) {
      services->telemetry->refusals.note(
          Refusal::kPassedBackStream,
          "data connection passed back by the new gateway names no waiting stream: closed");
      closeQuietly(socket);
      continue;
    }
    stream->pair(std::move(socket), std::move(message.fields[1]));
  }
}

}  // namespace gateway
