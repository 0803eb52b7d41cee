// The public TLS side's shared part: the context every visitor's handshake starts from, which
// picks the certificate by the name the visitor asks for and refuses a name it has none for,
// the session ticket keys, and the watch that reloads the certificates when their files change
// (looked at twice a second) or on SIGHUP, and the threads the handshakes and the bulk
// encryption run on. Owned by the Gateway; the handshakes hold it too. Its callbacks run on the
// TLS threads, the rest on the gateway's thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "common/error.h"
#include "tls/certificate_store.h"
#include "tls/tls_threads.h"
#include "tls/ticket_keys.h"

namespace gateway {

class TlsSide : public std::enable_shared_from_this<TlsSide> {
 public:
  // Loads the certificates; the error says why none could be.
  // With `offerHttp2`, ALPN agrees on h2 where the visitor offers it.
  static Result<std::shared_ptr<TlsSide>> make(asio::io_context& context, CertificateSource source,
                                               std::string domain, bool offerHttp2 = false);
  TlsSide(asio::io_context& context, CertificateSource source, std::string domain,
          bool offerHttp2 = false);

  asio::ssl::context& context() { return context_; }
  const CertificateStore& store() const { return store_; }
  // True when a visitor asked for `name`, and no certificate covers it.
  bool askedForUnknownName(const std::string& name) const;
  // Where the next handshake runs; none once stopped (it then runs on the caller's thread).
  std::optional<asio::any_io_executor> nextHandshakeThread() { return threads_->next(); }
  // The TLS threads, for the streams' bulk encryption.
  const std::shared_ptr<TlsThreads>& threads() const { return threads_; }
  // Ends the TLS threads, dropping the handshakes under way there.
  void stopThreads() { threads_->stop(); }

  // Starts and stops looking for new certificate files, and listening for SIGHUP.
  void startWatching();
  void stopWatching();
  // Reloads what changed (everything, for SIGHUP) now.
  void reload(bool everything) { store_.reload(everything); }
  // The keys of its session tickets, which an upgrade in place hands to the next process.
  TicketKeys& ticketKeys() { return tickets_; }

 private:
  static int chooseCertificate(SSL* ssl, int* alert, void* self);
  asio::awaitable<void> watchFiles(std::shared_ptr<TlsSide> self);
  void awaitHangUp();

  bool offerHttp2_;
  asio::ssl::context context_;
  TicketKeys tickets_;
  CertificateStore store_;
  asio::steady_timer poll_;
  asio::signal_set hangUp_;
  bool watching_ = false;
  std::shared_ptr<TlsThreads> threads_;  // stopped before anything their work uses goes
};

}  // namespace gateway
