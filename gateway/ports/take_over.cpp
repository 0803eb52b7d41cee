#include "ports/take_over.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/log.h"
#include "common/net.h"
#include "core/secrets.h"
#include "ports/admission.h"
#include "ports/stored_tunnels.h"
#include "ports/tunnel_life.h"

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
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  if (::getsockname(taken.control.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    logLine("tunnel " + taken.record.subdomain + " " + origin +
            " is gone: its control connection is not a socket");
    return;
  }
  tcp::socket socket(executor);
  asio::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken.control.get(), ec);
  if (ec) {
    logLine("tunnel " + taken.record.subdomain + " " + origin + " is gone: " + ec.message());
    return;
  }
  (void)taken.control.release();  // the socket owns it now
  auto tunnel = std::make_shared<Tunnel>(std::move(socket));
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

asio::awaitable<void> forgetWhenEnded(std::shared_ptr<PacketChannel> previous) {
  // The previous process sends nothing after the take-over; whatever comes is ignored.
  for (;;) {
    Result<Packet> ignored = co_await previous->receive();
    if (!ignored.ok()) break;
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
