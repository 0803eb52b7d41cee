#include "ports/take_over.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "core/secrets.h"
#include "handover/passed_socket.h"
#include "ports/admission.h"
#include "ports/stored_tunnels.h"
#include "ports/tunnel_life.h"
#include "protocol/messages.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// A gateway has a handful of listeners; its tunnels are bounded by the descriptors it may hold.
constexpr size_t kMostListeners = 16;
constexpr size_t kMostTunnels = 1000000;
constexpr char kTokenGone[] = "its token is no longer accepted";

// The listed token whose digest the record carries; empty when none is.
std::string tokenOfDigest(const Settings& settings, const std::string& digest) {
  if (digest.empty()) return "";
  for (const std::string& token : settings.tokens) {
    if (sameSecret(tokenDigest(token), digest)) return token;
  }
  return "";
}

// Why this process's settings no longer admit the tunnel; nothing when they do, and then the
// tunnel holds its name.
std::optional<std::string> refusalOf(const ClientPortServices& services,
                                     const std::shared_ptr<Tunnel>& tunnel,
                                     const TunnelRecord& record) {
  const Settings& settings = *services.settings;
  const bool checksTokens = settings.browserAuthorization || settings.tokenRequired;
  if (!record.tokenDigest.empty() && tunnel->token.empty() && checksTokens) return kTokenGone;
  if (std::optional<AdmissionRefusal> refusal =
          admissionRefusal(settings, *services.acceptedTokens, *services.registry, tunnel->source,
                           tunnel->token))
    return refusal->reason;
  if (std::optional<NameRefusal> refusal = services.registry->reserve(tunnel, record.subdomain))
    return refusal->reason;
  return std::nullopt;
}

// A stream id as this gateway makes them: it goes into an OPEN line as it stands.
constexpr size_t kMostStreamIdBytes = 128;
bool looksLikeStreamId(const std::string& id) {
  if (id.empty() || id.size() > kMostStreamIdBytes) return false;
  for (const char c : id) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!plain && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The previous process read a request for a tunnel that is this one's now: its client gets the
// OPEN line from here, and its data connection, whose id this process does not know, goes back.
void announceForPrevious(const ClientPortServices& services, const Message& message) {
  if (message.fields.size() != 2 || !looksLikeStreamId(message.fields[1])) {
    services.telemetry->refusals.note(
        Refusal::kStreamAskedOfNext,
        "the previous gateway asked for a stream in a message that is not one: ignored");
    return;
  }
  std::shared_ptr<Tunnel> tunnel = services.registry->activeTunnel(message.fields[0]);
  if (!tunnel) {
    // Handed on in turn: the process after this one writes it, and its data connection comes
    // back through this one.
    std::shared_ptr<Tunnel> handed = services.registry->tunnelNamed(message.fields[0]);
    if (handed && handed->announceThroughNext) {
      handed->announceThroughNext(message.fields[1]);
      return;
    }
    services.telemetry->refusals.note(
        Refusal::kStreamAskedOfNext,
        "the previous gateway asked for a stream of tunnel " + displaySafe(message.fields[0]) +
            ", which this gateway does not serve: its request gets no data connection");
    return;
  }
  sendControlLine(tunnel, std::string(kOpenKeyword) + message.fields[1] + "\n");
}

// A ready stream of a tunnel this process took, with its data connection: it joins the
// tunnel's ready ones. One this process does not want (no such tunnel, its bounds) is closed,
// which ends it at the client without a row.
void adoptReadyStream(const ClientPortServices& services, const asio::any_io_executor& executor,
                      Packet& packet) {
  std::vector<std::string>& fields = packet.message.fields;
  if (fields.size() != 4 || !looksLikeStreamId(fields[1]) || !packet.descriptor.valid()) return;
  std::shared_ptr<Tunnel> tunnel = services.registry->activeTunnel(fields[0]);
  if (!tunnel) return;
  Result<tcp::socket> socket = socketOfPassed(executor, packet.descriptor);
  if (!socket.ok()) return;
  auto stream = std::make_shared<PendingStream>(executor);
  stream->id = fields[1];
  stream->pair(std::move(socket.value()), std::move(fields[3]));
  // An age that does not parse counts as none: the sweep retires it within the ready age.
  const auto age = std::chrono::milliseconds(std::strtoull(fields[2].c_str(), nullptr, 10));
  if (!services.ready->adopt(tunnel, stream, age)) closeQuietly(*stream->data);
}

asio::awaitable<void> endRefused(std::shared_ptr<const ClientPortServices> services,
                                 std::shared_ptr<Tunnel> tunnel, std::string reason) {
  // Shut down before the manager lets go of its copy: the ERROR line goes out first.
  co_await refuseClient(tunnel->control, std::move(reason));
  if (services->stored) services->stored->forget(*tunnel);
}

}  // namespace

asio::awaitable<Result<TakenOver>> receiveTakeOver(PacketChannel& channel, RefusalLog& refusals) {
  TakenOver taken;
  for (;;) {
    Result<Packet> packet = co_await channel.receive();
    if (!packet.ok()) co_return Error{"the handover broke off: " + packet.error().text};
    Message& message = packet.value().message;
    UniqueFd& descriptor = packet.value().descriptor;
    if (message.kind == MessageKind::kEnd) co_return taken;
    if (message.kind == MessageKind::kListener) {
      if (message.fields.size() != 3 || !descriptor.valid() ||
          taken.listeners.size() >= kMostListeners)
        co_return Error{"the handover sent a listener that is not one"};
      taken.listeners.push_back(TakenListener{message.fields[0], message.fields[1],
                                              message.fields[2], std::move(descriptor)});
      continue;
    }
    if (message.kind == MessageKind::kStreamNumbering && message.fields.size() == 1) {
      // A count that does not parse only restarts the log's numbers.
      taken.streamsNumbered = std::strtoull(message.fields[0].c_str(), nullptr, 10);
      continue;
    }
    if (message.kind == MessageKind::kTicketKeys && message.fields.size() == 1) {
      taken.ticketKeys = std::move(message.fields[0]);
      continue;
    }
    if (message.kind == MessageKind::kClusterLease && message.fields.size() == 2) {
      char* end = nullptr;
      const long long lease = std::strtoll(message.fields[1].c_str(), &end, 10);
      if (message.fields[0].empty() || message.fields[1].empty() || *end != '\0' || lease <= 0)
        co_return Error{"the handover sent a lease that is not one"};
      taken.clusterNode = std::move(message.fields[0]);
      taken.clusterLease = lease;
      continue;
    }
    if (message.kind != MessageKind::kTunnel || message.fields.empty() ||
        taken.tunnels.size() >= kMostTunnels)
      co_return Error{"the handover sent a message out of place"};
    const std::string index = message.fields[0];
    Result<TunnelRecord> record = message.fields.size() == 2
                                      ? parseTunnelRecord(message.fields[1])
                                      : Result<TunnelRecord>(Error{"tunnel record: missing"});
    if (record.ok() && !descriptor.valid()) record = Error{"tunnel record: no control connection"};
    if (!record.ok()) {
      refusals.note(Refusal::kTunnelRecord,
                    "upgrade: " + record.error().text + "; the previous gateway keeps that tunnel");
      Message rejected{MessageKind::kRejected, {index, record.error().text}};
      Status answered = co_await channel.send(std::move(rejected));
      if (answered) co_return Error{"the handover broke off: " + answered->text};
      continue;
    }
    taken.tunnels.push_back(TakenTunnel{std::move(record.value()), std::move(descriptor)});
  }
}

void adoptTunnel(const std::shared_ptr<const ClientPortServices>& services,
                 const asio::any_io_executor& executor, TakenTunnel taken, const char* origin) {
  Result<tcp::socket> socket = socketOfPassed(executor, taken.control);
  if (!socket.ok()) {
    logLine("tunnel " + taken.record.subdomain + " " + origin +
            " is gone: its control connection is " + socket.error().text);
    return;
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(socket.value()));
  limitControlSendBuffer(tunnel->control);
  tunnel->peer = taken.record.peer;
  tunnel->source = taken.record.source;
  tunnel->maxQueuedLines = services->settings->maxQueuedOpens;
  tunnel->token = tokenOfDigest(*services->settings, taken.record.tokenDigest);
  const std::string& name = taken.record.subdomain;
  // Under the name the record gives, which is the one the previous process stored it under; a
  // waiting tunnel is stored once it registers.
  if (services->stored && taken.record.sessionId.empty())
    services->stored->remember(*tunnel, taken.record);
  if (std::optional<std::string> refusal = refusalOf(*services, tunnel, taken.record)) {
    logLine("tunnel " + name + " " + origin + " ended: " + *refusal);
    asio::co_spawn(tunnel->control.get_executor(), endRefused(services, tunnel, *refusal),
                   asio::detached);
    return;
  }
  const Settings& settings = *services->settings;
  if (taken.record.sessionId.empty()) {
    tunnel->active = true;  // its client got SUCCESS from the previous process
    logLine("tunnel " + name + " " + origin + " for " + tunnel->peer);
  } else if (!settings.browserAuthorization) {
    // Without -authorize browser nobody presses the button: this gateway's rule for a tunnel
    // without a listed token holds (with -authorize token, admission refused it above).
    services->registry->activate(tunnel);
    logLine("tunnel " + name + " " + origin + " for " + tunnel->peer +
            " registered: this gateway does not ask the browser");
  } else {
    services->registry->resumeBrowserWait(tunnel, taken.record.sessionId, taken.record.formToken,
                                          taken.record.waitLeft, settings.browserWait);
    logLine("tunnel " + name + " " + origin + " for " + tunnel->peer +
            " waits for authorization in the browser");
  }
  asio::co_spawn(tunnel->control.get_executor(), liveTunnel(services, tunnel), asio::detached);
}

asio::awaitable<void> forgetWhenEnded(std::shared_ptr<const ClientPortServices> services,
                                      std::shared_ptr<PacketChannel> previous,
                                      std::function<void(Packet)> visitorHanded) {
  // After the take-over the previous process only asks for streams and hands its ready ones and
  // its idle visitors; anything else is ignored.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    Result<Packet> packet = co_await previous->receive();
    if (!packet.ok()) break;
    if (packet.value().message.kind == MessageKind::kAnnounce)
      announceForPrevious(*services, packet.value().message);
    if (packet.value().message.kind == MessageKind::kReadyStream)
      adoptReadyStream(*services, executor, packet.value());
    if (packet.value().message.kind == MessageKind::kIdleVisitor && visitorHanded)
      visitorHanded(std::move(packet.value()));
  }
  previous->close();
  logLine("upgrade: the previous gateway has ended");
}

bool passBack(PacketChannel& previous, tcp::socket& socket, const std::string& id,
              const std::string& early) {
  return previous.trySend(Message{MessageKind::kDataConnection, {id, early}},
                          socket.native_handle());
}

}  // namespace gateway
