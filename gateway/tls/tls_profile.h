// The TLS settings every context of the public TLS side gets: TLS 1.2 and 1.3 only, the ciphers
// and groups of the widely recommended "intermediate" server profile in the server's order, no
// compression or renegotiation, and ALPN that agrees on http/1.1 alone.
#pragma once

#include <openssl/ssl.h>

#include "common/error.h"

namespace gateway {

// Applies the profile to `context`; the error names what OpenSSL refused.
[[nodiscard]] Status applyServerProfile(SSL_CTX* context);

}  // namespace gateway
