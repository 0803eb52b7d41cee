// The TLS settings every context of the public TLS side gets: TLS 1.2 and 1.3 only, the ciphers
// and groups of the widely recommended "intermediate" server profile in the server's order, no
// compression or renegotiation, and ALPN that agrees on h2 (when offered) or http/1.1.
#pragma once

#include <openssl/ssl.h>

#include "common/error.h"

namespace gateway {

// Applies the profile to `context`, with h2 in its ALPN when `offerHttp2`; the error names what
// OpenSSL refused.
[[nodiscard]] Status applyServerProfile(SSL_CTX* context, bool offerHttp2 = false);

// True when the handshake of `ssl` agreed on h2.
bool agreedOnHttp2(const SSL* ssl);

}  // namespace gateway
