#include "public/tls_visitor.h"

#include "common/display_text.h"
#include "public/visitor.h"
#include "tls/tls_handshake.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// The cause a failed handshake is logged under: one line per kind of failure, whatever the
// number of connections that fail so.
std::string handshakeCause(TlsSide& tls, const HandshakeDone& done) {
  if (done.timedOut) return "TLS handshake time";
  if (tls.askedForUnknownName(done.asked)) return "TLS unknown name";
  return "TLS handshake: " + done.failed.message();
}

std::string handshakeFailure(TlsSide& tls, const HandshakeDone& done) {
  if (done.timedOut) return "it did not finish its handshake in time";
  if (tls.askedForUnknownName(done.asked))
    return "it asked for " + displaySafe(done.asked) + ", which no certificate covers";
  return "its handshake failed: " + done.failed.message();
}

}  // namespace

asio::awaitable<void> serveTlsConnection(std::shared_ptr<State> state, std::shared_ptr<TlsSide> tls,
                                         tcp::socket socket, tcp::endpoint from,
                                         std::shared_ptr<void> slot) {
  HandshakeDone done = co_await handshakeTls(tls, std::move(socket), state->settings.headWait);
  if (!done.stream) {  // the connection has been ended, after the alert if there was one
    state->refusals.note(handshakeCause(*tls, done),
                         "public TLS connection from " + from.address().to_string() +
                             " closed: " + handshakeFailure(*tls, done));
    co_return;
  }
  PublicStream stream(std::move(done.stream));
  co_await servePublicStream(std::move(state), std::move(stream), from, std::move(slot));
}

}  // namespace gateway
