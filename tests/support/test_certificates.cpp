#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <asio/ssl/host_name_verification.hpp>
#include <asio/this_coro.hpp>
#include <fstream>
#include <stdexcept>

#include "common/net.h"
#include "common/no_throw.h"

namespace {

// The caller owns the key and frees it with EVP_PKEY_free().
EVP_PKEY* freshKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

std::string pemOfCert(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  return text;
}

std::string pemOfKey(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  return text;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The two certificates let OpenSSL work out computed values: "hash" comes from the subject's
  // public key, "keyid" from the issuer's key identifier. So the subject needs its key first, and
  // the CA its identifier before it issues anything.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, extension, -1);
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

X509* newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a clock running slightly behind, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so the entry added below changes it directly and nothing is
  // freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both functions accept null, so this also cleans up when the TestCa constructor throws halfway.
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  keys_->key = freshKey();
  keys_->cert = newCert(keys_->key, "Gateway Test CA", 1);
  // Issuer and subject are the same name, and the CA's own key signs: a self-signed root.
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  addExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  caPem_ = pemOfCert(keys_->cert);
}

// Defined here because unique_ptr can destroy Keys only where the type is complete.
TestCa::~TestCa() = default;

PemPair TestCa::issue(const std::vector<std::string>& names, long serial) const {
  EVP_PKEY* key = freshKey();
  X509* cert = newCert(key, names.empty() ? "none" : names.front(), serial);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  // The names "a.test" and "*.b.test" give "DNS:a.test,DNS:*.b.test". Without names the extension
  // is left out and the common name is "none".
  std::string alternatives;
  for (const std::string& name : names)
    alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  if (!alternatives.empty()) addExtension(cert, keys_->cert, NID_subject_alt_name, alternatives);
  addExtension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  // Signed with the CA's key, while the certificate carries the new one.
  X509_sign(cert, keys_->key, EVP_sha256());
  PemPair pair{pemOfCert(cert) + caPem_, pemOfKey(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void replaceFileAtomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  // += extends the file name, "cert.pem" to "cert.pem.new", in the same directory. The rename thus
  // stays on one file system, and a reader finds either the old file or the complete new one.
  temporary += ".new";
  writeTextFile(temporary, text);
  std::filesystem::rename(temporary, path);
}

std::shared_ptr<asio::ssl::context> clientContextTrusting(const std::string& caPem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->add_certificate_authority(asio::buffer(caPem));
  // Without this a client handshake would succeed whatever certificate the server shows.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

asio::awaitable<TlsDial> dialTls(std::string address, std::shared_ptr<asio::ssl::context> context,
                                 std::string name, SSL_SESSION* resume, std::string alpn) {
  TlsDial dial;
  Result<asio::ip::tcp::socket> socket = co_await connectTcp(address);
  if (!socket.ok()) {
    dial.error = socket.error().text;
    co_return dial;
  }
  auto stream = std::make_unique<TlsClient>(std::move(socket.value()), *context);
  if (!name.empty()) {
    SSL_set_tlsext_host_name(stream->native_handle(), name.c_str());
    stream->set_verify_callback(asio::ssl::host_name_verification(name));
  }
  SSL_set_alpn_protos(stream->native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                      static_cast<unsigned int>(alpn.size()));
  if (resume) SSL_set_session(stream->native_handle(), resume);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ec) {
    dial.error = ec.message();
    co_return dial;
  }
  if (X509* peer = SSL_get1_peer_certificate(stream->native_handle())) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
    char* hex = BN_bn2hex(number);
    dial.serial = hex;
    OPENSSL_free(hex);
    BN_free(number);
    X509_free(peer);
  }
  const unsigned char* agreed = nullptr;
  unsigned int agreedLength = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &agreed, &agreedLength);
  dial.alpn.assign(reinterpret_cast<const char*>(agreed), agreedLength);
  dial.resumed = SSL_session_reused(stream->native_handle()) == 1;
  dial.stream = std::move(stream);
  co_return dial;
}
