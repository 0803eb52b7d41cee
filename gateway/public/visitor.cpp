#include "public/visitor.h"

#include <asio/write.hpp>
#include <optional>
#include <string>

#include "auth/page_request.h"
#include "common/log.h"
#include "common/net.h"
#include "common/no_throw.h"
#include "http/exchange.h"
#include "http/forwarded.h"
#include "http/head.h"
#include "http/pages.h"
#include "http/request_reader.h"
#include "public/host_route.h"
#include "public/raw_relay.h"
#include "public/stream_opening.h"
#include "tunnels/ready_streams.h"

using asio::ip::tcp;

namespace gateway {

namespace {

struct EndOnReturn {  // the one place where a visitor's connection ends, on every path
  PublicConnection& visitor;
  ~EndOnReturn() { visitor.stream.end(); }
};

asio::awaitable<void> send(PublicConnection& visitor, std::string answer) {
  (void)co_await asio::async_write(visitor.stream, asio::buffer(answer), kNoThrow);  // ending anyway
}

// The page that answers a head that did not come whole, if any: none when the connection just
// ended, or sat idle between two requests until the deadline.
std::optional<std::string> pageForIncompleteHead(State& state, const RequestStart& start,
                                                 bool idleBetweenRequests) {
  switch (start.outcome) {
    case HeadOutcome::kTooLarge:
      return answerPage(431, "Request Header Fields Too Large",
                        "The request head is larger than 64 KiB.");
    case HeadOutcome::kRefused:
      state.refusals.note("framing", "public request refused, 400: " + start.refusal);
      return answerPage(400, "Bad Request", "The request's framing is invalid or ambiguous.");
    case HeadOutcome::kTimedOut:
      if (idleBetweenRequests) return std::nullopt;
      return answerPage(408, "Request Timeout", "The request head did not arrive in time.");
    case HeadOutcome::kComplete:
    case HeadOutcome::kEnded:
      break;
  }
  return std::nullopt;
}

void logCounts(const std::string& name, const RelayCounts& counts) {
  logLine(name + ": " + std::to_string(counts.toData) + " bytes in, " +
          std::to_string(counts.toPublic) + " bytes out");
}

void noteIdleRelay(State& state, const std::string& name) {
  state.refusals.note("idle relay", name + ": it moved no byte either way for the -relay-idle "
                                           "time and was ended");
}

// Answers a request for the gateway's own pages; the connection goes no further.
asio::awaitable<void> answerPages(std::shared_ptr<State> state,
                                  std::shared_ptr<PublicConnection> visitor, RequestStart start) {
  std::optional<std::string> answer =
      co_await answerGatewayPage(std::move(state), visitor->stream, visitor->unread,
                                 std::move(start));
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
std::optional<KeptStream> takeKept(State& state, std::optional<KeptStream>& kept,
                                   const std::optional<std::string>& host) {
  if (!kept) return std::nullopt;
  std::optional<KeptStream> taken = std::move(kept);
  kept.reset();
  std::shared_ptr<Tunnel> wanted;
  if (host) {
    const HostRoute route = routeOfHost(*host, state.settings.domain);
    if (route.kind == HostRoute::Kind::kTunnel) wanted = state.registry.activeTunnel(route.subdomain);
  }
  if (wanted && wanted == taken->tunnel.lock() && stillQuiet(taken->data)) return taken;
  closeQuietly(taken->data);
  return std::nullopt;
}

// Carries a request to the tunnel its Host names, or answers the refusal; true when the
// connection can carry the next request. In -streams connection the requests of a connection
// to one tunnel share one stream, kept in `kept` between them; a request for another Host ends
// it and gets a stream of its own from its own tunnel.
asio::awaitable<bool> carryToTunnel(std::shared_ptr<State> state,
                                    std::shared_ptr<PublicConnection> visitor, RequestStart start,
                                    std::optional<KeptStream>& kept) {
  const Settings& settings = state->settings;
  const bool streamPerConnection = !settings.streamPerRequest;
  std::string summary = requestSummary(std::string_view(start.bytes).substr(0, start.headSize));
  const std::optional<std::string> host = start.framing->requestHead().host;
  if (settings.forwardedHeaders) {
    setForwardedFields(start,
                       {visitor->stream.isTls(), host.value_or(""), visitor->from.to_string()});
  }
  std::optional<KeptStream> stream = takeKept(*state, kept, host);
  // A kept stream's local connection may have been closed by its server between two requests,
  // just as a ready stream's may: the same retry holds for both.
  const bool wasKept = stream.has_value();
  std::string name;
  ExchangeEnd end;
  for (bool mayTakeReady = true;; mayTakeReady = false) {
    std::string fromData;
    bool wasReady = false;
    if (!stream) {
      StreamOpening opening = co_await openStreamFor(state, host, summary, mayTakeReady);
      if (!opening.opened) {
        state->metrics.countPage(opening.refusal);
        co_await send(*visitor, std::move(opening.refusal));
        co_return false;
      }
      wasReady = opening.opened->wasReady;
      stream.emplace(KeptStream{std::move(opening.opened->name), opening.opened->tunnel,
                                std::move(*opening.opened->stream->data)});
      fromData = std::move(opening.opened->stream->fromData);
    }
    name = stream->name + " " + summary;
    const bool mayBeStale = wasReady || (wasKept && mayTakeReady);
    end = co_await carryExchange(visitor, std::move(stream->data), std::move(start),
                                 std::move(fromData),
                                 ExchangeRules{settings.bodyIdle, streamPerConnection, mayBeStale});
    if (!end.retry) break;
    // Once only, on a stream of its own: no new stream can be stale twice for one request.
    if (wasReady) {
      state->refusals.note("stale ready stream",
                           name + ": the local server had closed or timed out the idle "
                                  "connection of its ready stream; sent again on a new stream "
                                  "(that server closes idle connections sooner than -ready-age)");
    } else {
      state->refusals.note("stale kept stream",
                           name + ": the local server had closed or timed out the idle "
                                  "connection of this visitor's stream; sent again on a new "
                                  "stream");
    }
    start = std::move(*end.retry);
    stream.reset();
  }
  if (end.bodyStalled) {
    state->refusals.note("idle body", name + ": its request body moved no byte for the -body-idle "
                                             "time; the stream was reset");
  }
  if (!end.bodyStalled && !end.requestCut && end.answerStatus == 0 && end.counts.toPublic == 0) {
    // The stream ended before any answer: the local server closed its connection unanswered,
    // or went away. A page says so, where an empty reply would leave the visitor guessing.
    logLine(name + ": no answer from the local server, 502");
    std::string page = answerPage(502, "Bad Gateway",
                                  "The local server closed the connection without answering "
                                  "this request.");
    state->metrics.countPage(page);
    co_await send(*visitor, std::move(page));
    end.keepOpen = false;
  }
  if (end.switchedData) {
    std::string toData = std::move(visitor->unread);
    visitor->unread = std::string();
    const RawRelayEnd raw = co_await relayRaw(visitor, std::move(*end.switchedData), std::move(toData),
                                              std::move(end.switchedRest), settings.relayIdle);
    if (raw.idle) noteIdleRelay(*state, name);
    end.counts.toData += raw.counts.toData;
    end.counts.toPublic += raw.counts.toPublic;
    end.keepOpen = false;
  }
  state->metrics.countAnswer(end.answerStatus);
  state->metrics.countRelayed(end.counts.toData, end.counts.toPublic);
  logCounts(name, end.counts);
  if (end.keptData) kept.emplace(KeptStream{stream->name, stream->tunnel, std::move(*end.keptData)});
  co_return end.keepOpen;
}

}  // namespace

asio::awaitable<void> servePublicConnection(std::shared_ptr<State> state, tcp::socket socket,
                                            tcp::endpoint from, std::shared_ptr<void> slot) {
  co_await servePublicStream(std::move(state), PublicStream(std::move(socket)), from,
                             std::move(slot));
}

asio::awaitable<void> servePublicStream(std::shared_ptr<State> state, PublicStream stream,
                                        tcp::endpoint from, std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  auto visitor = std::make_shared<PublicConnection>(std::move(stream));
  visitor->from = from.address();
  if (visitor->from.is_v6() && visitor->from.to_v6().is_v4_mapped())
    visitor->from = asio::ip::make_address_v4(asio::ip::v4_mapped, visitor->from.to_v6());
  EndOnReturn ender{*visitor};
  ++state->metrics.publicConnections;
  std::optional<KeptStream> kept;  // -streams connection: the stream of the last request
  for (bool first = true;; first = false) {
    RequestStart start =
        co_await readRequestStart(visitor->stream, visitor->unread, state->settings.headWait);
    if (start.outcome != HeadOutcome::kComplete) {
      // An idle kept-alive connection just ends; a head that started late gets its page.
      const bool idle = !first && visitor->unread.empty();
      std::optional<std::string> page = pageForIncompleteHead(*state, start, idle);
      if (page) state->metrics.countPage(*page);
      if (page) co_await send(*visitor, std::move(*page));
      co_return;
    }
    const std::optional<std::string>& host = start.framing->requestHead().host;
    const bool forPages =
        host && routeOfHost(*host, state->settings.domain).kind == HostRoute::Kind::kGatewayPages;
    if (forPages) {
      co_await answerPages(state, visitor, std::move(start));
      co_return;
    }
    const bool keepOpen = co_await carryToTunnel(state, visitor, std::move(start), kept);
    if (!keepOpen) co_return;
  }
}

asio::awaitable<void> serveWebPageConnection(std::shared_ptr<State> state, tcp::socket socket,
                                             tcp::endpoint, std::shared_ptr<void> slot) {
  const std::shared_ptr<void> place = std::move(slot);  // released when the connection ends
  auto visitor = std::make_shared<PublicConnection>(std::move(socket));
  EndOnReturn ender{*visitor};
  RequestStart start =
      co_await readRequestStart(visitor->stream, visitor->unread, state->settings.headWait);
  if (start.outcome != HeadOutcome::kComplete) {
    std::optional<std::string> page = pageForIncompleteHead(*state, start, false);
    if (page) co_await send(*visitor, std::move(*page));
    co_return;
  }
  co_await answerPages(state, visitor, std::move(start));
}

}  // namespace gateway
