#include "public/tls_visitor.h"

#include "common/net.h"
#include "limits/deadline.h"
#include "public/visitor.h"

using asio::ip::tcp;

namespace gateway {

namespace {

// The cause a failed handshake is logged under: one line per kind of failure, whatever the
// number of connections that fail so.
std::string handshakeCause(TlsSide& tls, PublicStream& stream, bool timedOut,
                           const asio::error_code& ec) {
  if (timedOut) return "TLS handshake time";
  if (tls.askedForUnknownName(stream.tls()->native_handle())) return "TLS unknown name";
  return "TLS handshake: " + ec.message();
}

std::string handshakeFailure(TlsSide& tls, PublicStream& stream, bool timedOut,
                             const asio::error_code& ec) {
  if (timedOut) return "it did not finish its handshake in time";
  const char* asked = SSL_get_servername(stream.tls()->native_handle(), TLSEXT_NAMETYPE_host_name);
  if (tls.askedForUnknownName(stream.tls()->native_handle()))
    return std::string("it asked for ") + asked + ", which no certificate covers";
  return "its handshake failed: " + ec.message();
}

}  // namespace

asio::awaitable<void> serveTlsConnection(std::shared_ptr<State> state, std::shared_ptr<TlsSide> tls,
                                         tcp::socket socket, tcp::endpoint from,
                                         std::shared_ptr<void> slot) {
  PublicStream stream(std::move(socket), tls->context());
  bool timedOut = false;
  asio::error_code failed;
  {
    Deadline deadline(stream.socket(), state->settings.headWait);
    failed = co_await stream.tls()->handshake();
    timedOut = deadline.expired();
  }
  if (failed || timedOut) {
    state->refusals.note(handshakeCause(*tls, stream, timedOut, failed),
                         "public TLS connection from " + from.address().to_string() +
                             " closed: " + handshakeFailure(*tls, stream, timedOut, failed));
    endConnection(stream.socket());  // the alert, if any, has been sent
    co_return;
  }
  co_await servePublicStream(std::move(state), std::move(stream), from, std::move(slot));
}

}  // namespace gateway
