#include "ports/public_port.h"

#include <optional>
#include <string>

#include "common/display_text.h"
#include "common/log.h"
#include "common/net.h"
#include "http/exchange.h"
#include "http/forwarded.h"
#include "http/head.h"
#include "http/pages.h"
#include "http/request_reader.h"
#include "inspect/api.h"
#include "ports/forwarded_stream.h"
#include "stream/raw_relay.h"
#include "tunnels/host_route.h"
#include "tunnels/ready_streams.h"

using asio::ip::tcp;

namespace gateway {

namespace {

struct EndOnReturn {  // the one place where a visitor's connection ends, on every path
  PublicConnection& visitor;
  ~EndOnReturn() {
    // A visitor whose answer was cut off must not take what it got for the whole answer.
    if (visitor.failed)
      visitor.stream.reset();
    else
      visitor.stream.end();
  }
};

asio::awaitable<void> send(PublicConnection& visitor, std::string answer) {
  (void)co_await visitor.stream.writeAll(asio::buffer(answer));  // ending anyway
}

void logCounts(const std::string& name, const RelayCounts& counts) {
  logLine(name + ": " + std::to_string(counts.toData) + " bytes in, " +
          std::to_string(counts.toPublic) + " bytes out");
}

// The tunnel of a request's Host under the gateway's domain; none for any other Host.
std::optional<std::string> tunnelOfHost(const Settings& settings,
                                        const std::optional<std::string>& host) {
  if (!host) return std::nullopt;
  HostRoute route = routeOfHost(*host, settings.domain);
  if (route.kind != HostRoute::Kind::kTunnel) return std::nullopt;
  return std::move(route.subdomain);
}

// The registered tunnel of this gateway for the subdomain; on a node of a cluster only while its
// lease holds, since another node may hold the name once it could have lapsed. A tunnel handed
// to the next process still carries the requests this one read: that one announces their
// streams.
std::shared_ptr<Tunnel> localTunnel(const PublicPortServices& services,
                                    const std::string& subdomain) {
  if (services.cluster && !services.cluster->serving()) return nullptr;
  if (std::shared_ptr<Tunnel> tunnel = services.registry->activeTunnel(subdomain)) return tunnel;
  std::shared_ptr<Tunnel> handed = services.registry->tunnelNamed(subdomain);
  if (handed && handed->announceThroughNext) return handed;
  return nullptr;
}

// Opens a stream for a request (`summary` for the log) on the tunnel its Host names, here or,
// on a node of a cluster, on the node that holds it: a ready one when `mayTakeReady`, else a
// new one. The refusal page when there is none: 404, 503 or 502.
asio::awaitable<StreamOpening> openStreamFor(std::shared_ptr<const PublicPortServices> services,
                                             std::optional<std::string> host, std::string summary,
                                             bool mayTakeReady) {
  const Settings& settings = *services->settings;
  const std::optional<std::string> subdomain = tunnelOfHost(settings, host);
  if (services->cluster && subdomain) {
    std::optional<StreamOpening> elsewhere =
        co_await openStreamElsewhere(services, *subdomain, summary);
    if (elsewhere) co_return std::move(*elsewhere);
  }
  StreamOpening result;
  std::shared_ptr<Tunnel> tunnel;
  if (subdomain) tunnel = localTunnel(*services, *subdomain);
  if (!tunnel) {
    const std::string shown = host ? displaySafe(*host) : "(no Host header)";
    services->telemetry->refusals.note(
        Refusal::kNoSuchTunnel,
        "public request " + summary + " for " + shown + ": no such tunnel, 404");
    result.refusal = answerPage(404, "Not Found",
                                "No tunnel is registered for " + shown +
                                    ". Tunnels are reached as http://<subdomain>." +
                                    settings.domain + "/.");
    co_return result;
  }
  TunnelStream opened = co_await services->opener->open(
      tunnel, StreamAsk{.mayTakeReady = mayTakeReady, .refillsReady = true},
      "public request " + summary);
  switch (opened.outcome) {
    case TunnelStream::Outcome::kOpened:
      // The opened stream does not keep its tunnel's record alive.
      result.opened =
          OpenedStream{std::move(opened.name), tunnel, std::move(opened.stream), opened.wasReady};
      break;
    case TunnelStream::Outcome::kTooManyWaiting:
      result.refusal = answerPage(
          503, "Service Unavailable",
          "Too many requests wait for this tunnel's client. Try again in a moment.");
      break;
    case TunnelStream::Outcome::kNoDataConnection:
      logLine(opened.name + " " + summary + ": no data connection, 502");
      result.refusal = answerPage(502, "Bad Gateway",
                                  "The tunnel client did not open a data connection for this "
                                  "request (is its local server running?).");
      break;
  }
  co_return result;
}

// Whether a request sent on a stream that sat idle met a local connection that the local server
// had already closed (the data side ended before any answer byte) or timed out (a 408) before
// the request came: only an end or a 408 that came back at once says so, as one that came later
// may follow a request the local server read and acted on. Even then a method that must not
// run twice is never sent again.
bool metStaleStream(const FirstLook& look) {
  if (!look.atOnce || !isIdempotent(look.method)) return false;
  return look.sendFailed || look.endedUnanswered || look.status == 408;
}

// The inspector's new entry for a request about to go to `tunnel`: who owns it, where it came
// from, and a tap that copies what passes.
std::shared_ptr<CapturedRequest> beginCapture(InspectServices& inspector,
                                              const std::shared_ptr<Tunnel>& tunnel,
                                              const PublicConnection& visitor,
                                              const RequestStart& start) {
  const RequestHead& head = start.framing->requestHead();
  std::string owner = tunnel->token.empty() ? tunnel->inspectOwner : tokenOwner(tunnel->token);
  std::shared_ptr<CapturedRequest> entry = inspector.capture->begin(RequestOpening{
      tunnel->subdomain, std::move(owner), head.method, head.target, visitor.from.to_string(),
      visitor.stream.isTls() || visitor.tlsAtFront, start.headSize, std::nullopt});
  if (head.isConnect) entry->kind = CaptureKind::kConnect;
  else if (head.upgrade) entry->kind = CaptureKind::kWebSocket;
  return entry;
}

// How many streams one request may try: each but the last may be a ready one gone stale, and
// is sent again; the last asks for a new one, and is not.
constexpr int kMostTries = 4;

// Answers a request for the gateway's own pages; the connection goes no further.
asio::awaitable<void> answerPages(const PageServices& pages,
                                  std::shared_ptr<PublicConnection> visitor, RequestStart start) {
  std::optional<std::string> answer =
      co_await answerGatewayPage(pages, visitor->stream, visitor->unread, std::move(start));
  if (answer) co_await send(*visitor, std::move(*answer));
}

// The stream that a connection in -streams connection keeps between its requests to one tunnel.
struct KeptStream {
  std::string name;
  std::weak_ptr<Tunnel> tunnel;
  tcp::socket data;
};

// Takes the kept stream for a request to its own tunnel, when it can still carry one; any other
// kept stream ends here (its data connection closed, which ends it at the client).
std::optional<KeptStream> takeKept(const PublicPortServices& services,
                                   std::optional<KeptStream>& kept,
                                   const std::optional<std::string>& host) {
  if (!kept) return std::nullopt;
  std::optional<KeptStream> taken = std::move(kept);
  kept.reset();
  std::shared_ptr<Tunnel> wanted;
  if (const std::optional<std::string> subdomain = tunnelOfHost(*services.settings, host))
    wanted = localTunnel(services, *subdomain);
  if (wanted && wanted == taken->tunnel.lock() && stillQuiet(taken->data)) return taken;
  closeQuietly(taken->data);
  return std::nullopt;
}

// Carries a request to the tunnel its Host names, or answers the refusal; true when the
// connection can carry the next request. In -streams connection the requests of a connection
// to one tunnel share one stream, kept in `kept` between them; a request for another Host ends
// it and gets a stream of its own from its own tunnel.
asio::awaitable<bool> carryToTunnel(std::shared_ptr<const PublicPortServices> services,
                                    std::shared_ptr<PublicConnection> visitor, RequestStart start,
                                    std::optional<KeptStream>& kept) {
  const Settings& settings = *services->settings;
  VisitorStatistics& statistics = *services->statistics;
  RefusalLog& refusals = services->telemetry->refusals;
  const bool streamPerConnection = !settings.streamPerRequest;
  std::string summary = requestSummary(std::string_view(start.bytes).substr(0, start.headSize));
  const std::optional<std::string> host = start.framing->requestHead().host;
  if (settings.forwardedHeaders) {
    // The scheme is the gateway's own TLS, or a trusted front's: what the visitor's own fields
    // claim never counts.
    const bool overTls = visitor->stream.isTls() || visitor->tlsAtFront;
    setForwardedFields(start, {overTls, host.value_or(""), visitor->from.to_string()});
  }
  std::optional<KeptStream> stream = takeKept(*services, kept, host);
  // A kept stream's local connection may have been closed by its server between two requests,
  // just as a ready stream's may: the same retry holds for both.
  const bool wasKept = stream.has_value();
  std::string name;
  ExchangeEnd end;
  std::shared_ptr<CapturedRequest> captured;  // null: the inspector is off, or not its tunnel's node
  for (int tries = 1;; ++tries) {
    // A retry takes the oldest ready stream too: the local server that serves one connection at
    // a time serves that one next, and a new stream would wait behind it.
    const bool mayTakeReady = tries < kMostTries;
    std::string fromData;
    bool wasReady = false;
    if (!stream) {
      StreamOpening opening = co_await openStreamFor(services, host, summary, mayTakeReady);
      if (!opening.opened) {
        statistics.countPage(opening.refusal);
        co_await send(*visitor, std::move(opening.refusal));
        co_return false;
      }
      wasReady = opening.opened->wasReady;
      stream.emplace(KeptStream{std::move(opening.opened->name), opening.opened->tunnel,
                                std::move(*opening.opened->stream->data)});
      fromData = std::move(opening.opened->stream->fromData);
    }
    name = stream->name + " " + summary;
    const bool mayBeStale = mayTakeReady && (wasReady || (wasKept && tries == 1));
    ExchangeRules rules{settings.bodyIdle, settings.answerIdle, streamPerConnection, nullptr};
    if (mayBeStale) rules.sendAgain = metStaleStream;
    if (!captured && services->inspector) {
      if (std::shared_ptr<Tunnel> tunnel = stream->tunnel.lock())
        captured = beginCapture(*services->inspector, tunnel, *visitor, start);
    }
    if (captured) rules.tap = captured->tap;  // one entry however many tries
    end = co_await carryExchange(visitor, std::move(stream->data), std::move(start),
                                 std::move(fromData), std::move(rules));
    if (!end.retry) break;
    if (wasReady) {
      refusals.note(Refusal::kStaleReadyStream,
                    name + ": the local server had closed or timed out the idle connection of "
                           "its ready stream; sent again (that server closes idle connections "
                           "sooner than -ready-age)");
    } else {
      refusals.note(Refusal::kStaleKeptStream,
                    name + ": the local server had closed or timed out the idle connection of "
                           "this visitor's stream; sent again");
    }
    start = std::move(*end.retry);
    stream.reset();
  }
  if (end.bodyStalled) {
    refusals.note(Refusal::kIdleBody, name + ": its request body moved no byte for the "
                                             "-body-idle time; the stream was reset");
  }
  if (end.answerStalled) {
    refusals.note(Refusal::kIdleAnswer, name + ": its visitor took no byte of the answer for the "
                                               "-answer-idle time; the stream was ended");
    visitor->failed = true;
  }
  if (!end.bodyStalled && !end.requestCut && !end.answerStalled && end.answerStatus == 0 &&
      end.counts.toPublic == 0) {
    // The stream ended before any answer: the local server closed its connection unanswered,
    // or went away. A page says so, where an empty reply would leave the visitor guessing.
    logLine(name + ": no answer from the local server, 502");
    std::string page = answerPage(502, "Bad Gateway",
                                  "The local server closed the connection without answering "
                                  "this request.");
    statistics.countPage(page);
    co_await send(*visitor, std::move(page));
    end.keepOpen = false;
  }
  if (captured) {
    const bool whole = end.answerStatus != 0 && !end.requestCut && !end.bodyStalled &&
                       !end.answerStalled;
    services->inspector->capture->finish(captured, end.answerStatus, whole);
  }
  if (end.switchedData) {
    std::string toData = std::move(visitor->unread);
    visitor->unread = std::string();
    const RawRelayEnd raw = co_await relayRaw(visitor, std::move(*end.switchedData),
                                              std::move(toData), std::move(end.switchedRest),
                                              settings.relayIdle);
    if (raw.idle) {
      refusals.note(Refusal::kIdleRelay, name + ": it moved no byte either way for the "
                                                "-relay-idle time and was ended");
    }
    if (captured) {
      services->inspector->capture->finishRelay(captured, raw.counts.toData,
                                                raw.counts.toPublic);
    }
    end.counts.toData += raw.counts.toData;
    end.counts.toPublic += raw.counts.toPublic;
    end.keepOpen = false;
  }
  statistics.countAnswer(end.answerStatus);
  statistics.countRelayed(end.counts.toData, end.counts.toPublic);
  logCounts(name, end.counts);
  if (end.keptData)
    kept.emplace(KeptStream{stream->name, stream->tunnel, std::move(*end.keptData)});
  co_return end.keepOpen;
}

}  // namespace

VisitorStatistics::VisitorStatistics(Telemetry& telemetry)
    : connections(telemetry.counter(
          "ombrelian_gateway_public_connections_accepted_total",
          "Public connections admitted past the connection budgets (those refused count under "
          "ombrelian_gateway_refusals_total).")),
      requests(telemetry.counter(
          "ombrelian_gateway_requests_total",
          "Public requests by the class of their answer's status: the local server's as the "
          "gateway read it, or the gateway's own refusal (no such tunnel, too many waiting, no "
          "data connection or no answer, a head too large, invalid or late). Requests that got "
          "no answer head count nowhere.",
          "class", {"1xx", "2xx", "3xx", "4xx", "5xx"})),
      relayedBytes(telemetry.counter(
          "ombrelian_gateway_relayed_bytes_total",
          "Bytes relayed between visitors and tunnels, counted when each request's exchange ends "
          "(a WebSocket's when it closes).",
          "direction", {"to_local", "to_visitor"})) {}

void VisitorStatistics::countAnswer(int status) {
  if (status >= 100 && status <= 599) requests.add(static_cast<size_t>(status / 100 - 1), 1);
}

void VisitorStatistics::countPage(std::string_view answer) {
  const size_t at = answer.find(' ') + 1;  // 0: no space
  if (at == 0 || answer.size() < at + 3) return;
  int status = 0;
  for (const char c : answer.substr(at, 3)) {
    if (c < '0' || c > '9') return;
    status = status * 10 + (c - '0');
  }
  countAnswer(status);
}

void VisitorStatistics::countRelayed(uint64_t toLocal, uint64_t toVisitor) {
  relayedBytes.add(0, toLocal);
  relayedBytes.add(1, toVisitor);
}

asio::awaitable<void> servePublicConnection(std::shared_ptr<const PublicPortServices> services,
                                            tcp::socket socket, ConnectionOrigin from,
                                            std::shared_ptr<void> slot) {
  co_await servePublicStream(std::move(services), VisitorStream(std::move(socket)), from,
                             std::move(slot));
}

asio::awaitable<void> servePublicStream(std::shared_ptr<const PublicPortServices> services,
                                        VisitorStream stream, ConnectionOrigin from,
                                        std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  auto visitor = std::make_shared<PublicConnection>(std::move(stream));
  visitor->from = from.endpoint.address();
  visitor->tlsAtFront = from.tlsAtFront;
  if (visitor->from.is_v6() && visitor->from.to_v6().is_v4_mapped())
    visitor->from = asio::ip::make_address_v4(asio::ip::v4_mapped, visitor->from.to_v6());
  EndOnReturn ender{*visitor};
  const Settings& settings = *services->settings;
  ++services->statistics->connections;
  std::optional<KeptStream> kept;  // -streams connection: the stream of the last request
  for (bool first = true;; first = false) {
    // A gateway that handed its work on ends its connections between requests: their next
    // request goes to the next process on a new connection. A new connection's first request
    // is served here: its visitor would not send it again.
    std::shared_ptr<void> waiting;
    if (services->idle && !first) {
      if (services->idle->draining()) co_return;
      waiting = services->idle->enter([visitor] { visitor->stream.end(); });
    }
    RequestStart start =
        co_await readRequestStart(visitor->stream, visitor->unread, settings.headWait);
    waiting.reset();
    if (start.outcome != HeadOutcome::kComplete) {
      // An idle kept-alive connection just ends; a head that started late gets its page.
      const bool idle = !first && visitor->unread.empty();
      std::optional<std::string> page =
          pageForIncompleteHead(services->telemetry->refusals, start, idle);
      if (page) services->statistics->countPage(*page);
      if (page) co_await send(*visitor, std::move(*page));
      co_return;
    }
    const std::optional<std::string>& host = start.framing->requestHead().host;
    const bool forPages =
        host && routeOfHost(*host, settings.domain).kind == HostRoute::Kind::kGatewayPages;
    const std::string_view target = start.framing->requestHead().target;
    if (forPages && services->inspector && target.substr(0, sizeof kInspectPath - 1) == kInspectPath) {
      InspectPlace where{false, visitor->stream.isTls() || visitor->tlsAtFront,
                         visitor->from.to_string()};
      co_await serveInspectRequest(services->inspector, visitor->stream, visitor->unread,
                                   std::move(start), std::move(where));
      co_return;
    }
    if (forPages) {
      co_await answerPages(services->pages, visitor, std::move(start));
      co_return;
    }
    const bool keepOpen = co_await carryToTunnel(services, visitor, std::move(start), kept);
    if (!keepOpen) co_return;
  }
}

}  // namespace gateway
