#include "ports/public_tls_port.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>

#include "common/display_text.h"
#include "core/source_address.h"
#include "http2/http2_connection.h"
#include "ports/public_port.h"
#include "tls/tls_handshake.h"
#include "tls/tls_profile.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// The cause a failed handshake is logged under: one line per kind of failure, whatever the
// number of connections that fail so.
RefusalCause handshakeCause(TlsSide& tls, const HandshakeDone& done) {
  if (done.timedOut) return Refusal::kTlsHandshakeTime;
  if (tls.askedForUnknownName(done.asked)) return Refusal::kTlsUnknownName;
  return RefusalCause(Refusal::kTlsHandshake, done.failed.message());
}

std::string handshakeFailure(TlsSide& tls, const HandshakeDone& done) {
  if (done.timedOut) return "it did not finish its handshake in time";
  if (tls.askedForUnknownName(done.asked))
    return "it asked for " + displaySafe(done.asked) + ", which no certificate covers";
  return "its handshake failed: " + done.failed.message();
}

// The most streams one HTTP/2 connection may have open: as many as one tunnel takes at once
// without a 503 (those waiting for their data connection, and those queued past them), so that a
// page's requests all get served, and at most this many (each holds a pair of descriptors).
constexpr size_t kMostHttp2Streams = 128;

Http2Limits http2Limits(const Settings& settings) {
  Http2Limits limits;
  limits.maxStreams = static_cast<uint32_t>(std::clamp<size_t>(
      settings.maxWaitingStreams + settings.maxQueuedRequests, 1, kMostHttp2Streams));
  limits.idle = settings.headWait;  // as an HTTP/1.1 connection between its requests
  limits.answerIdle = settings.answerIdle;
  return limits;
}

// Each stream of the connection is served as a public connection of its own, over a local pair
// that carries it as HTTP/1.1: routed, opened on its tunnel, forwarded and counted as any
// request. Its TLS is the visitor's own, ended by this connection, which the stream's forwarded
// fields say as for a front that ended it.
asio::awaitable<void> serveHttp2Connection(std::shared_ptr<const PublicPortServices> services,
                                           std::shared_ptr<SecureChannel> channel,
                                           tcp::endpoint from, std::shared_ptr<void> slot) {
  const ConnectionOrigin origin{from, true};
  const asio::any_io_executor executor = channel->socket().get_executor();
  ServeHttp2Stream serve = [services, origin, slot, executor](tcp::socket pairEnd) {
    asio::co_spawn(executor,
                   servePublicStream(services, VisitorStream(std::move(pairEnd)), origin, slot),
                   asio::detached);
  };
  // A gateway that hands its work on asks its HTTP/2 visitors to go away as it closes its idle
  // HTTP/1.1 ones: their streams under way finish here, their next ones go to the next process.
  std::shared_ptr<void> waiting;
  Http2Started started = [&waiting, services](std::function<void()> goAway) {
    if (!services->idle) return;
    if (services->idle->handedOver()) return goAway();
    waiting = services->idle->enter(std::move(goAway), nullptr);  // TLS: it cannot go
  };
  FrameGuard guard;
  if (services->sourceResets) {
    guard.countResetsOfSource(
        [resets = services->sourceResets, source = countedSource(from.address())] {
          return resets->spend(source, SourceResets::Clock::now());
        });
  }
  co_await serveHttp2(channel, http2Limits(*services->settings), std::move(guard), std::move(serve),
                      services->telemetry->refusals, std::move(started));
  waiting.reset();
  channel->end();
}

}  // namespace

asio::awaitable<void> serveTlsConnection(std::shared_ptr<const PublicPortServices> services,
                                         std::shared_ptr<TlsSide> tls, tcp::socket socket,
                                         tcp::endpoint from, std::shared_ptr<void> slot) {
  HandshakeDone done = co_await handshakeTls(tls, std::move(socket), services->settings->headWait);
  if (!done.stream) {  // the connection has been ended, after the alert if there was one
    services->telemetry->refusals.note(handshakeCause(*tls, done),
                         "public TLS connection from " + from.address().to_string() +
                             " closed: " + handshakeFailure(*tls, done));
    co_return;
  }
  if (services->settings->http2 && agreedOnHttp2(done.stream->native_handle())) {
    co_await serveHttp2Connection(std::move(services), std::move(done.stream), from,
                                  std::move(slot));
    co_return;
  }
  VisitorStream stream(std::shared_ptr<SecureChannel>(std::move(done.stream)));
  const ConnectionOrigin origin{from};  // its own TLS says https
  co_await servePublicStream(std::move(services), std::move(stream), origin, std::move(slot));
}

}  // namespace gateway
