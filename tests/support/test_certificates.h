// Certificates made by the tests themselves: a CA of their own, and certificates it signs for
// the names a test needs, as PEM texts; and a TLS client that trusts that CA, for tests that
// play visitors over TLS.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct PemPair {
  std::string cert;  // the certificate, then the CA's (a full chain)
  std::string key;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certPem() const { return caPem_; }
  // A certificate for `names` (DNS names, "*.d" for a wildcard) with that serial number.
  PemPair issue(const std::vector<std::string>& names, long serial) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string caPem_;
};

void writeTextFile(const std::filesystem::path& path, const std::string& text);
// Writes `text` beside `path` and renames it into place, as an ACME client does.
void replaceFileAtomically(const std::filesystem::path& path, const std::string& text);

using TlsClient = asio::ssl::stream<asio::ip::tcp::socket>;

// A client context that trusts only `caPem` and checks the name it asks for.
std::shared_ptr<asio::ssl::context> clientContextTrusting(const std::string& caPem);

struct TlsDial {
  std::unique_ptr<TlsClient> stream;  // set when the handshake worked
  std::string error;                  // else why not, as OpenSSL says
  std::string serial;                 // hexadecimal serial of the certificate the server showed
  std::string alpn;                   // the protocol agreed on, if any
  bool resumed = false;               // the handshake resumed `resume`'s session
};
// What a visitor offers in ALPN, in its wire format: these tests' visitors speak HTTP/1.1.
inline const std::string kOffersHttp11{"\x08http/1.1", 9};
// Connects to `address` and does the handshake asking for `name` (none when empty), offering
// to resume `resume` when given (a session from SSL_get1_session; still the caller's) and the
// protocols `alpn`.
asio::awaitable<TlsDial> dialTls(std::string address, std::shared_ptr<asio::ssl::context> context,
                                 std::string name, SSL_SESSION* resume = nullptr,
                                 std::string alpn = kOffersHttp11);
