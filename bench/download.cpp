// The benchmark's bulk visitor: one GET over HTTP or HTTPS, its body read and dropped, printing
// "<status> <body bytes> <seconds>" as curl's -w does. curl reads a TLS connection a record at a
// time, two receives each, and spends more CPU on that than the gateway spends sending it, so
// the download measured the visitor. This one reads ahead into large buffers on both schemes,
// so that the figure is the path's. OpenSSL's read-ahead buffer is a quarter of the read
// buffer: OpenSSL moves what is left of it forward as it goes, and with 1 MiB those moves took
// half of this visitor's CPU. The benchmark's own certificate is not checked: its check
// is not what is measured. Blocking calls, one connection; not part of the product.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr size_t kReadAhead = 256 << 10;

int fail(const char* what) {
  std::fprintf(stderr, "download: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

int dialTcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The connection's reads and writes, over TLS or not.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  long read(char* into, size_t size) {
    if (!ssl) return ::read(fd, into, size);
    size_t got = 0;
    return SSL_read_ex(ssl, into, size, &got) == 1 ? static_cast<long>(got) : 0;
  }
  bool writeAll(const std::string& text) {
    if (ssl) {
      size_t sent = 0;
      return SSL_write_ex(ssl, text.data(), text.size(), &sent) == 1 && sent == text.size();
    }
    return ::write(fd, text.data(), text.size()) == static_cast<long>(text.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: download http|https HOST PORT HOST-HEADER PATH\n");
    return 2;
  }
  const std::string scheme = argv[1], host = argv[2], port = argv[3], hostHeader = argv[4],
                    path = argv[5];
  const auto started = std::chrono::steady_clock::now();
  Connection c;
  c.fd = dialTcp(host, port);
  if (c.fd < 0) return fail("cannot connect");
  SSL_CTX* context = nullptr;
  if (scheme == "https") {
    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAhead);
    c.ssl = SSL_new(context);
    SSL_set_fd(c.ssl, c.fd);
    const std::string name = hostHeader.substr(0, hostHeader.find(':'));  // no port in SNI
    SSL_set_tlsext_host_name(c.ssl, name.c_str());
    if (SSL_connect(c.ssl) != 1) return fail("TLS handshake failed");
  }
  if (!c.writeAll("GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
                  "\r\nConnection: close\r\n\r\n"))
    return fail("cannot send the request");

  std::vector<char> buffer(kBuffer);
  std::string head;
  long long body = 0;
  bool inBody = false;
  for (long n; (n = c.read(buffer.data(), buffer.size())) > 0;) {
    if (inBody) {
      body += n;
      continue;
    }
    head.append(buffer.data(), static_cast<size_t>(n));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    body = static_cast<long long>(head.size() - end - 4);
    head.resize(end);
    inBody = true;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t space = head.find(' ');
  const int status = space == std::string::npos ? 0 : std::atoi(head.c_str() + space + 1);
  std::printf("%d %lld %.6f\n", status, body, seconds);
  if (c.ssl) SSL_free(c.ssl);
  if (context) SSL_CTX_free(context);
  close(c.fd);
  return 0;
}
