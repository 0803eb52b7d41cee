#include "ports/public_tls_port.h"

#include "common/display_text.h"
#include "ports/public_port.h"
#include "tls/tls_handshake.h"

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
  VisitorStream stream(std::shared_ptr<SecureChannel>(std::move(done.stream)));
  const ConnectionOrigin origin{from};  // its own TLS says https
  co_await servePublicStream(std::move(services), std::move(stream), origin, std::move(slot));
}

}  // namespace gateway
