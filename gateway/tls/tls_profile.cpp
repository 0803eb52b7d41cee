#include "tls/tls_profile.h"

#include <openssl/err.h>

#include <cstring>
#include <string>
#include <string_view>

namespace gateway {

namespace {

// TLS 1.2: forward secrecy and AEAD only, in the server's order (an unordered list is rated a
// weakness by the usual scanners); ChaCha20 goes first for a client that puts it first, as one
// without AES in hardware does.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";
constexpr std::string_view kHttp11 = "http/1.1";
constexpr std::string_view kHttp2 = "h2";
// What the ALPN callback's argument points to: whether h2 is offered.
constexpr bool kWithHttp2 = true;
constexpr bool kWithoutHttp2 = false;

// Finds `protocol` in the client's ALPN list.
bool offered(const unsigned char* in, unsigned int inLength, std::string_view protocol,
             const unsigned char** out, unsigned char* outLength) {
  for (unsigned int at = 0; at < inLength;) {
    const unsigned int length = in[at];
    if (at + 1 + length > inLength) break;
    if (length == protocol.size() && std::memcmp(in + at + 1, protocol.data(), length) == 0) {
      *out = in + at + 1;
      *outLength = static_cast<unsigned char>(length);
      return true;
    }
    at += 1 + length;
  }
  return false;
}

// Agrees on h2 when it is offered on both sides, whatever the client's order (one connection
// carries a whole page), else on http/1.1; a client that offers only other protocols goes on
// without ALPN rather than being refused, and meets HTTP/1.1 anyway.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* withHttp2) {
  if (*static_cast<const bool*>(withHttp2) && offered(in, inLength, kHttp2, out, outLength))
    return SSL_TLSEXT_ERR_OK;
  if (offered(in, inLength, kHttp11, out, outLength)) return SSL_TLSEXT_ERR_OK;
  return SSL_TLSEXT_ERR_NOACK;
}

Error openSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error{what + (code ? std::string(": ") + text : std::string())};
}

}  // namespace

Status applyServerProfile(SSL_CTX* context, bool offerHttp2) {
  if (!SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION))
    return openSslError("TLS versions");
  if (!SSL_CTX_set_cipher_list(context, kTls12Ciphers)) return openSslError("TLS 1.2 ciphers");
  if (!SSL_CTX_set_ciphersuites(context, kTls13Suites)) return openSslError("TLS 1.3 suites");
  if (!SSL_CTX_set1_groups_list(context, kGroups)) return openSslError("TLS groups");
  SSL_CTX_set_dh_auto(context, 1);  // DHE with the RFC 7919 group that fits the key
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);  // an idle connection holds no record buffer
  // The callback only reads its argument, from any thread.
  SSL_CTX_set_alpn_select_cb(context, &selectAlpn,
                             const_cast<bool*>(offerHttp2 ? &kWithHttp2 : &kWithoutHttp2));
  return std::nullopt;
}

bool agreedOnHttp2(const SSL* ssl) {
  const unsigned char* agreed = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &agreed, &length);
  return agreed && std::string_view(reinterpret_cast<const char*>(agreed), length) == kHttp2;
}

}  // namespace gateway
