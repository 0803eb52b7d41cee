#include "client_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/display_text.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/net.h"
#include "common/platform.h"
#include "deadline.h"
#include "ids.h"
#include "protocol/messages.h"

using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr char kErrorKeyword[] = "ERROR ";
constexpr char kTokenRefused[] = "token not accepted";
constexpr char kUnknownCommand[] = "expected REGISTER or DATA";

std::string peerOf(const tcp::socket& socket) {
  asio::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Writes one line, then ends the connection.
asio::awaitable<void> refuse(tcp::socket& socket, std::string reason) {
  const std::string line = kErrorKeyword + reason + "\n";
  (void)co_await asio::async_write(socket, asio::buffer(line), kNoThrow);  // closing anyway
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  closeQuietly(socket);
}

asio::awaitable<void> serveTunnel(std::shared_ptr<GatewayState> gateway, tcp::socket socket,
                                  RegisterRequest request, std::string peer) {
  auto tunnel = std::make_shared<Tunnel>(std::move(socket));
  Registry& registry = gateway->registry;
  if (std::optional<std::string> refusal = registry.reserve(tunnel, request.subdomain)) {
    logLine("tunnel refused for " + peer + " (subdomain \"" + displaySafe(request.subdomain) +
            "\"): " + *refusal);
    co_await refuse(tunnel->control, *refusal);
    co_return;
  }
  const GatewayOptions& options = gateway->options;
  if (!options.browserAuthorization || tokenAccepted(request.token, options.tokens)) {
    registry.activate(tunnel);
    logLine("tunnel " + tunnel->subdomain + " registered for " + peer);
  } else if (!request.token.empty()) {
    registry.remove(tunnel);
    logLine("tunnel refused for " + peer + " (subdomain \"" + tunnel->subdomain + "\"): " +
            kTokenRefused);
    co_await refuse(tunnel->control, kTokenRefused);
    co_return;
  } else {
    (void)registry.awaitBrowser(tunnel);
    logLine("tunnel " + tunnel->subdomain + " for " + peer +
            " waits for authorization in the browser");
  }

  // The client sends nothing more on its control connection; reading tells when it goes away.
  char ignored[512];
  asio::error_code ended;
  for (;;) {
    auto [ec, n] = co_await tunnel->control.async_read_some(asio::buffer(ignored), kNoThrow);
    if (ec) {
      ended = ec;
      break;
    }
  }
  registry.remove(tunnel);
  closeQuietly(tunnel->control);
  logLine("tunnel " + tunnel->subdomain + " closed: " + errorFrom(ended).text);
}

}  // namespace

asio::awaitable<void> serveClientConnection(std::shared_ptr<GatewayState> gateway,
                                            tcp::socket socket) {
  tuneSocket(socket);  // keep-alive notices a client machine that vanished
  const std::string peer = peerOf(socket);
  LineReader reader(socket);
  Result<std::string> first = Error{kEndOfStream};
  {
    Deadline limit(socket, gateway->options.headWait);
    first = co_await reader.readLine();
  }
  if (!first.ok()) {
    closeQuietly(socket);
    co_return;
  }

  if (std::optional<std::string> id = dataStreamId(first.value())) {
    std::string early;  // whatever the client sent right behind its DATA line
    if (reader.buffered()) {
      Result<asio::const_buffer> bytes = co_await reader.readSome();
      if (bytes.ok())
        early.assign(static_cast<const char*>(bytes.value().data()), bytes.value().size());
    }
    std::shared_ptr<PendingStream> stream = gateway->registry.claimStream(*id);
    if (!stream) {
      // Unknown, already paired or given up: nobody attaches to a stream that is not theirs.
      logLine("data connection from " + peer + " names no waiting stream: closed");
      closeQuietly(socket);
      co_return;
    }
    stream->data.emplace(std::move(socket));
    stream->fromData = std::move(early);
    stream->wake.cancel();
    co_return;
  }

  if (std::optional<RegisterRequest> request = parseRegister(first.value())) {
    co_await serveTunnel(gateway, std::move(socket), std::move(*request), peer);
    co_return;
  }
  logLine("connection from " + peer + " opened with neither REGISTER nor DATA: closed");
  co_await refuse(socket, kUnknownCommand);
}
