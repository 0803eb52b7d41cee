#include "tls/tls_side.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <csignal>

#include "common/log.h"
#include "common/no_throw.h"
#include "tls/tls_profile.h"

namespace gateway {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(500);
// TLS work runs beside the relay thread: two threads keep up with a flood of new connections,
// or with the encryption of the relay thread's bulk answers, on a few cores, and cost nothing
// while idle.
constexpr size_t kTlsThreads = 2;

}  // namespace

TlsSide::TlsSide(asio::io_context& context, CertificateSource source, std::string domain,
                 bool offerHttp2)
    : offerHttp2_(offerHttp2),
      context_(asio::ssl::context::tls_server),
      store_(std::move(source), std::move(domain),
             [this](SSL_CTX* c) -> Status {
               if (Status applied = applyServerProfile(c, offerHttp2_)) return applied;
               tickets_.installOn(c);  // read from the starting context only, but kept alike
               return std::nullopt;
             }),
      poll_(context),
      hangUp_(context),
      threads_(std::make_shared<TlsThreads>(kTlsThreads)) {}

Result<std::shared_ptr<TlsSide>> TlsSide::make(asio::io_context& context, CertificateSource source,
                                               std::string domain, bool offerHttp2) {
  auto side =
      std::make_shared<TlsSide>(context, std::move(source), std::move(domain), offerHttp2);
  SSL_CTX* base = side->context_.native_handle();
  if (Status applied = applyServerProfile(base, offerHttp2)) return Error{"TLS: " + applied->text};
  side->tickets_.installOn(base);
  SSL_CTX_set_tlsext_servername_callback(base, &TlsSide::chooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(base, side.get());
  if (Status loaded = side->store_.load()) return *loaded;
  return side;
}

// Called for every ClientHello, with a name or without: the connection goes on with the
// context of the certificate for that name, or ends with the unrecognized_name alert.
int TlsSide::chooseCertificate(SSL* ssl, int* alert, void* self) {
  const char* asked = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Held while the connection takes it: a reload on the gateway's thread may drop it meanwhile.
  std::shared_ptr<SSL_CTX> chosen =
      static_cast<TlsSide*>(self)->store_.holdContextFor(asked ? asked : "");
  if (!chosen) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (SSL_set_SSL_CTX(ssl, chosen.get()) != chosen.get()) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

bool TlsSide::askedForUnknownName(const std::string& name) const {
  return !name.empty() && !store_.contextFor(name);
}

void TlsSide::startWatching() {
  if (watching_) return;
  watching_ = true;
  asio::co_spawn(poll_.get_executor(), watchFiles(shared_from_this()), asio::detached);
  asio::error_code ignored;
  hangUp_.add(SIGHUP, ignored);
  awaitHangUp();
}

void TlsSide::stopWatching() {
  watching_ = false;
  poll_.cancel();
  asio::error_code ignored;
  hangUp_.cancel(ignored);
}

asio::awaitable<void> TlsSide::watchFiles(std::shared_ptr<TlsSide> self) {
  while (self->watching_) {
    self->poll_.expires_after(kPollEvery);
    (void)co_await self->poll_.async_wait(kNoThrow);
    if (!self->watching_) break;
    if (self->store_.changedOnDisk()) self->store_.reload(false);
  }
}

void TlsSide::awaitHangUp() {
  hangUp_.async_wait([self = shared_from_this()](const asio::error_code& ec, int) {
    if (ec || !self->watching_) return;
    logLine("SIGHUP: reloading the TLS certificates");
    self->store_.reload(true);
    self->awaitHangUp();
  });
}

}  // namespace gateway
