// The public TLS side's shared part: the context every visitor's handshake starts from, which
// picks the certificate by the name the visitor asks for and refuses a name it has none for,
// the session ticket keys, and the watch that reloads the certificates when their files change
// (looked at twice a second) or on SIGHUP. Owned by the Gateway; the handshakes hold it too.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "common/error.h"
#include "tls/certificate_store.h"
#include "tls/ticket_keys.h"

namespace gateway {

class TlsSide : public std::enable_shared_from_this<TlsSide> {
 public:
  // Loads the certificates; the error says why none could be.
  static Result<std::shared_ptr<TlsSide>> make(asio::io_context& context, CertificateSource source,
                                               std::string domain);
  TlsSide(asio::io_context& context, CertificateSource source, std::string domain);

  asio::ssl::context& context() { return context_; }
  const CertificateStore& store() const { return store_; }
  // True when the visitor on `ssl` asked for a name no certificate covers.
  bool askedForUnknownName(SSL* ssl) const;

  // Starts and stops looking for new certificate files, and listening for SIGHUP.
  void startWatching();
  void stopWatching();
  // Reloads what changed (everything, for SIGHUP) now.
  void reload(bool everything) { store_.reload(everything); }

 private:
  static int chooseCertificate(SSL* ssl, int* alert, void* self);
  asio::awaitable<void> watchFiles(std::shared_ptr<TlsSide> self);
  void awaitHangUp();

  asio::ssl::context context_;
  TicketKeys tickets_;
  CertificateStore store_;
  asio::steady_timer poll_;
  asio::signal_set hangUp_;
  bool watching_ = false;
};

}  // namespace gateway
